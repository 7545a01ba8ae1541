#include "protocol/ValueStream.h"

#include "platform/Coding.h"
#include "protocol/WriterRun.h"

#include <algorithm>
#include <cstring>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <vector>

namespace {

// Fills each "%s" of `pattern` with the next text. Unlike printf this keeps every byte of a text read from the
// wire, the zero byte included.
std::string FillText(std::string_view pattern, std::initializer_list<std::string_view> args)
{
    // Inserted texts are not scanned again, so a "%s" inside a name from the wire stays as it is.
    // Once the texts run out, further "%s" are copied literally: "a %s b %s" with the single text
    // "x" gives "a x b %s".
    std::string out;
    auto arg = args.begin();
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] == 's' && arg != args.end()) {
            out.append(*arg++);
            ++i;
        } else {
            out.push_back(pattern[i]);
        }
    }
    return out;
}

[[noreturn]] void ReadError()
{
    throw EReadError(SReadError);
}

[[noreturn]] void InvalidPropertyValue()
{
    throw EReadError(SInvalidPropertyValue);
}

std::int32_t Int16At(const std::uint8_t* p)
{
    // The cast through int16_t extends the sign: 0xFFFE comes back as -2, not 65534.
    return static_cast<std::int16_t>(DecodeFixed16(p));
}

std::int32_t Int32At(const std::uint8_t* p)
{
    return static_cast<std::int32_t>(DecodeFixed32(p));
}

bool IsIdentStart(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

bool IsIdentChar(char c)
{
    return IsIdentStart(c) || (c >= '0' && c <= '9');
}

} // namespace

// ---------------------------------------------------------------------------------------------------------------
// TWriter

TWriter::TWriter(TStream& stream) : m_stream(stream) {}

TWriter::~TWriter()
{
    try {
        FlushBuffer();
    } catch (...) {
        // A destructor cannot report it; SaveObject flushes explicitly first.
    }
}

void TWriter::FlushBuffer()
{
    if (m_used == 0) {
        return;
    }
    // The count is kept aside because m_used is cleared before the write. After a failed write the
    // destructor's flush then finds nothing to do.
    const std::size_t count = m_used;
    // The buffer is given up whatever happens, so a failed write is never handed over a second time.
    m_used = 0;
    if (m_stream.Write(m_buffer.data(), count) != count) {
        throw EWriteError(SWriteError);
    }
}

void TWriter::Write(const void* data, std::size_t count)
{
    auto* from = static_cast<const std::uint8_t*>(data);
    while (count != 0) {
        // Fills whatever room is left and flushes the moment the buffer is full, so the next pass
        // has room again and the loop keeps advancing. A text larger than the buffer leaves in
        // several full blocks, with the remainder waiting in the buffer.
        const std::size_t n = std::min(count, FilerBufferSize - m_used);
        std::memcpy(m_buffer.data() + m_used, from, n);
        m_used += n;
        from += n;
        count -= n;
        if (m_used == FilerBufferSize) {
            FlushBuffer();
        }
    }
}

void TWriter::PutShortText(std::string_view text)
{
    // The length travels in one byte, so a longer text is cut without an error: of 300 bytes the
    // first 255 are written.
    const std::size_t length = std::min<std::size_t>(text.size(), 255);
    PutTag(static_cast<std::uint8_t>(length));
    Write(text.data(), length);
}

void TWriter::ExpectBytes(std::size_t count)
{
    // Bytes still in the buffer have yet to reach the stream too, so they are counted along with
    // the announced ones.
    m_stream.ReserveForWrite(m_used + count);
}

void TWriter::PutInteger(std::int32_t value)
{
    if (std::uint8_t* p = TWriterRun::Reserve(*this, TWriterRun::MaxIntegerBytes)) {
        TWriterRun::Commit(*this, TWriterRun::PutIntegerAt(p, value));
        return;
    }
    // Near the end of the buffer: go through Write, so that only full blocks are handed over.
    std::uint8_t bytes[TWriterRun::MaxIntegerBytes];
    Write(bytes, static_cast<std::size_t>(TWriterRun::PutIntegerAt(bytes, value) - bytes));
}

void TWriter::PutString(std::string_view text)
{
    const std::size_t length = text.size();
    if (length <= 255) {
        // The room needed is the tag, the length byte and the text. Lengths 0 to 255 take this
        // form and 256 is the first to take the long one, so a 300-byte text costs 1 + 4 + 300
        // bytes.
        if (std::uint8_t* p = TWriterRun::Reserve(*this, 2 + length)) {
            TWriterRun::Commit(*this, TWriterRun::PutShortStringAt(p, text));
            return;
        }
        PutTag(TagShortString);
        PutTag(static_cast<std::uint8_t>(length));
    } else {
        if (length > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
            // The long form's length is a signed 32-bit count; a longer text cannot be written.
            throw EWriteError(SWriteError);
        }
        std::uint8_t head[5] = {TagLongString};
        EncodeFixed32(head + 1, static_cast<std::uint32_t>(length));
        Write(head, sizeof head);
    }
    Write(text.data(), length);
}

// ---------------------------------------------------------------------------------------------------------------
// TReader

TReader::TReader(TStream& stream) : m_stream(stream) {}

TReader::~TReader()
{
    // Puts the source back at the first byte not consumed, so that whoever reads it next continues
    // there. With 1000 bytes fetched and 100 consumed it seeks back by 900. This also runs when a
    // load fails halfway.
    if (m_end > m_position) {
        try {
            m_stream.Seek(-static_cast<std::int64_t>(m_end - m_position), TSeekOrigin::soCurrent);
        } catch (...) {
            // A destructor cannot report it; the source then stands after the fetched block.
        }
    }
}

bool TReader::Refill()
{
    // Emptied first, so that a source whose Read throws leaves no stale bytes behind.
    m_position = 0;
    m_end = 0;
    // Overwrites the buffer, so callers must have consumed or copied everything in it first. A
    // read of zero bytes means the end of the data; a short read is fine and just gives a smaller
    // block.
    m_end = m_stream.Read(m_buffer.data(), FilerBufferSize);
    return m_end != 0;
}

void TReader::RefillOrFail()
{
    if (!Refill()) {
        ReadError();
    }
}

void TReader::Read(void* data, std::size_t count)
{
    auto* to = static_cast<std::uint8_t*>(data);
    while (count != 0) {
        if (m_position == m_end) {
            // The buffer is empty at this point, so reading past it keeps the byte order, and
            // position and end stay equal, which leaves the destructor nothing to seek back over.
            // A source that delivers less than asked is simply asked again; only zero bytes count
            // as failure.
            if (count >= FilerBufferSize) {
                // Large pieces go straight to their destination, bypassing the buffer.
                const std::size_t n = m_stream.Read(to, count);
                if (n == 0) {
                    ReadError();
                }
                to += n;
                count -= n;
                continue;
            }
            if (!Refill()) {
                ReadError();
            }
        }
        const std::size_t n = std::min(count, m_end - m_position);
        std::memcpy(to, m_buffer.data() + m_position, n);
        m_position += n;
        to += n;
        count -= n;
    }
}

std::string TReader::GetShortText()
{
    const std::size_t length = GetTag();
    // The text is built before the position moves. When it straddles the end of the buffer, Read
    // collects it across refills instead; allocating the full length beforehand is fine there, as
    // one length byte announces at most 255.
    if (m_end - m_position >= length) {
        std::string text(reinterpret_cast<const char*>(m_buffer.data() + m_position), length);
        m_position += length;
        return text;
    }
    std::string text(length, '\0');
    Read(text.data(), length);
    return text;
}

std::int32_t TReader::GetInteger()
{
    // Five bytes are the tag and the largest payload, so this one check covers all three forms.
    // Each case still consumes only its own size: 2, 3 or 5 bytes. Nearer the end of the buffer
    // the tagged path below runs, which also reads a two-byte integer standing last in the stream.
    if (m_end - m_position >= 5) {
        const std::uint8_t* p = m_buffer.data() + m_position;
        switch (p[0]) {
        case TagInt8:
            m_position += 2;
            return static_cast<std::int8_t>(p[1]);
        case TagInt16:
            m_position += 3;
            return Int16At(p + 1);
        case TagInt32:
            m_position += 5;
            return Int32At(p + 1);
        default:
            // The unknown tag counts as consumed even though the call fails.
            ++m_position;
            InvalidPropertyValue();
        }
    }
    std::uint8_t payload[4];
    switch (GetTag()) {
    case TagInt8:
        Read(payload, 1);
        return static_cast<std::int8_t>(payload[0]);
    case TagInt16:
        Read(payload, 2);
        return Int16At(payload);
    case TagInt32:
        Read(payload, 4);
        return Int32At(payload);
    default:
        InvalidPropertyValue();
    }
}

std::string TReader::GetString()
{
    std::string text;
    GetString(text);
    return text;
}

void TReader::GetString(std::string& text)
{
    std::size_t length;
    const std::size_t available = m_end - m_position;
    // Quick path for a short text whose tag and length byte are both buffered. Any other case
    // takes the tag through GetTag, which also sorts out the long form and unknown tags.
    if (available >= 2 && m_buffer[m_position] == TagShortString) {
        length = m_buffer[m_position + 1];
        m_position += 2;
    } else {
        switch (GetTag()) {
        case TagShortString:
            length = GetTag();
            break;
        case TagLongString: {
            std::uint8_t bytes[4];
            Read(bytes, 4);
            const std::int32_t declared = Int32At(bytes);
            // The length is a signed count on the wire, so a set top bit is refused here, before
            // the conversion to size_t could turn it into an enormous length.
            if (declared < 0) {
                ReadError();
            }
            length = static_cast<std::size_t>(declared);
            break;
        }
        default:
            InvalidPropertyValue();
        }
    }
    if (m_end - m_position >= length) {
        // Nothing can fail from here.
        TReaderRun::StoreText(text, m_buffer.data() + m_position, length);
        m_position += length;
        return;
    }
    ReadLongText(text, length);
}

void TReader::ReadLongText(std::string& text, std::size_t length)
{
    // The text grows with the bytes that arrive, never ahead of them by more than it already holds (or one
    // step), so a hostile length fails like a truncated text instead of allocating what it announces; and
    // `text` keeps its old value unless the whole text comes.
    std::string value;
    // The caller comes here only when fewer than `length` bytes are buffered, so all of them
    // belong to the text and the buffer can be emptied.
    const std::size_t buffered = m_end - m_position;
    value.assign(reinterpret_cast<const char*>(m_buffer.data() + m_position), buffered);
    m_position = m_end;
    while (value.size() < length) {
        const std::size_t have = value.size();
        const std::size_t missing = length - have;
        // A tail shorter than a block goes through the buffer, because the refill may also bring
        // bytes that follow the text. m_position is set just behind the text's part, so those
        // bytes remain for the next value.
        if (missing < FilerBufferSize) {
            if (!Refill()) {
                ReadError();
            }
            const std::size_t n = std::min(missing, m_end);
            value.append(reinterpret_cast<const char*>(m_buffer.data()), n);
            m_position = n;
            continue;
        }
        // Large pieces go straight into the text, bypassing the buffer.
        const std::size_t step = std::min(missing, std::max(have, FilerBufferSize));
        // The step is at most what is already held, or one block if that is more. With block size
        // B, an empty start, full reads and a length of 10B, the steps are B, B, 2B, 4B and
        // finally the missing 2B. The second resize cuts the text back to what really arrived, so
        // a short read leaves no zero bytes inside it.
        value.resize(have + step);
        const std::size_t n = m_stream.Read(value.data() + have, step);
        value.resize(have + n);
        if (n == 0) {
            ReadError();
        }
    }
    text.swap(value);
}

void TReader::GetListBegin()
{
    if (GetTag() != TagList) {
        InvalidPropertyValue();
    }
}

void TReader::GetListEnd()
{
    if (GetTag() != TagEnd) {
        InvalidPropertyValue();
    }
}

// ---------------------------------------------------------------------------------------------------------------
// TComponentClass, TComponent

bool TComponentClass::InheritsFrom(const TComponentClass& other) const
{
    // Classes are compared by address, not by name, so each class needs exactly one descriptor
    // object. A class counts as inheriting from itself.
    for (const TComponentClass* cls = this; cls != nullptr; cls = cls->m_parent) {
        if (cls == &other) {
            return true;
        }
    }
    return false;
}

const TComponentClass& TComponent::StaticClass()
{
    // Built on the first call, so it is ready even when asked for while other static objects are
    // being initialised. Its null parent is what ends the walks up the class chain.
    static const TComponentClass cls("TComponent", nullptr,
                                     []() -> std::unique_ptr<TComponent> { return std::make_unique<TComponent>(); });
    return cls;
}

bool IsValidIdent(std::string_view name)
{
    // An unnamed object is allowed, so the empty name passes. Otherwise "A1" is valid and "1A" is
    // not; only ASCII letters, digits and the underscore count.
    if (name.empty()) {
        return true;
    }
    if (!IsIdentStart(name[0])) {
        return false;
    }
    for (std::size_t i = 1; i < name.size(); ++i) {
        if (!IsIdentChar(name[i])) {
            return false;
        }
    }
    return true;
}

namespace {

// One entry of the properties section: a name and exactly one value. Any failure, including running out of
// data, is reported as "Error reading <object>.<entry>: <reason>".
void ReadProperty(TReader& reader, TComponent& object)
{
    // Declared outside the try so that the handler can name the entry. It is still empty there if
    // reading the name itself failed.
    std::string name;
    try {
        name = reader.GetShortText();
        if (SameText(name, "Name")) {
            std::string value = reader.GetString();
            if (!IsValidIdent(value)) {
                throw EComponentError(FillText(SInvalidName, {value}));
            }
            object.Name = std::move(value);
        } else if (SameText(name, "Tag") || SameText(name, "Left") || SameText(name, "Top")) {
            // The value is dropped but has to be read, otherwise its bytes would be taken for the
            // next entry's name.
            reader.GetInteger();
        } else {
            const std::size_t dot = name.find('.');
            if (dot != std::string::npos) {
                const std::string_view head = std::string_view(name).substr(0, dot);
                // "Name" and "Tag" hold plain values with nothing beneath them, so "Tag.X" is
                // reported as a bad path, while a dotted name with any other head falls through to
                // the unknown-property error.
                if (SameText(head, "Name") || SameText(head, "Tag")) {
                    throw EReadError(SInvalidPropertyPath);
                }
            }
            throw EReadError(SUnknownProperty);
        }
    } catch (const Exception& e) {
        // An object without a name is reported by its class. Whatever kind of Exception was raised
        // above, the caller sees an EReadError carrying its message.
        const std::string_view owner = object.Name.empty() ? object.ClassName() : std::string_view(object.Name);
        throw EReadError(FillText(SPropertyException, {owner, ".", name, e.Message()}));
    }
}

struct TClassRegistry
{
    std::mutex Lock;
    // Descriptors are referenced, not owned, and nothing here removes them, so each must live as
    // long as lookups can happen. Guarded by Lock.
    std::vector<const TComponentClass*> Classes;
};

TClassRegistry& ClassRegistry()
{
    static TClassRegistry registry;
    return registry;
}

// REQUIRES: the registry lock is held.
const TComponentClass* FindLocked(const TClassRegistry& registry, std::string_view name)
{
    for (const TComponentClass* cls : registry.Classes) {
        if (SameText(cls->ClassName(), name)) {
            return cls;
        }
    }
    return nullptr;
}

} // namespace

void TComponent::LoadState(TReader& reader)
{
    // LoadObject has already taken the class name and the object name. What is left is the entries
    // up to their end mark, then the list of children, which must be empty; these are the two end
    // marks SaveState writes.
    while (!reader.AtListEnd()) {
        ReadProperty(reader, *this);
    }
    reader.GetListEnd();
    // No class of ours owns children, so a child record is never valid here.
    if (!reader.AtListEnd()) {
        throw EReadError(SInvalidImage);
    }
    reader.GetListEnd();
}

void TComponent::SaveState(TWriter& writer) const
{
    // The order is fixed by LoadObject and LoadState: class name, object name, the end of an empty
    // property list, the end of an empty child list.
    writer.PutShortText(ClassName());
    writer.PutShortText(Name);
    writer.PutListEnd();
    writer.PutListEnd();
}

// ---------------------------------------------------------------------------------------------------------------
// Stream level

namespace {
// An array of exactly four characters without a terminating zero, so sizeof is the number of bytes
// on the wire.
constexpr char FilerSignature[4] = {'T', 'P', 'F', '0'};
} // namespace

void SaveObject(TStream& target, const TComponent& object)
{
    TWriter writer(target);
    writer.Write(FilerSignature, sizeof FilerSignature);
    object.SaveState(writer);
    // Flushing here lets a failed write reach the caller as an exception; the destructor would
    // swallow it.
    writer.FlushBuffer();
}

std::unique_ptr<TComponent> LoadObject(TStream& source, TClassFilter accept, const TObjectMaker& make)
{
    // Declared before the object: on every exit the object goes first, then the reader puts the source back.
    TReader reader(source);
    char signature[sizeof FilerSignature];
    reader.Read(signature, sizeof signature);
    if (std::memcmp(signature, FilerSignature, sizeof signature) != 0) {
        throw EReadError(SInvalidImage);
    }
    const std::uint8_t prefix = reader.PeekTag();
    if ((prefix & 0xF0) == 0xF0) {
        reader.GetTag();
        if ((prefix & 0x02) != 0) {
            reader.GetInteger();
        }
    }
    const std::string className = reader.GetShortText();
    const TComponentClass& cls = FindStreamClass(className);
    if (accept != nullptr && !accept(cls)) {
        throw EClassNotFound(FillText(SClassNotFound, {className}));
    }
    std::unique_ptr<TComponent> object = make ? make(cls) : nullptr;
    if (!object) {
        object = cls.Create();
    }
    std::string name = reader.GetShortText();
    if (!IsValidIdent(name)) {
        throw EComponentError(FillText(SInvalidName, {name}));
    }
    object->Name = std::move(name);
    object->LoadState(reader);
    return object;
}

// ---------------------------------------------------------------------------------------------------------------
// Class registry

void RegisterStreamClass(const TComponentClass& cls)
{
    TClassRegistry& registry = ClassRegistry();
    const std::lock_guard<std::mutex> guard(registry.Lock);
    const TComponentClass& root = TComponent::StaticClass();
    // Adds the class and its ancestors up to, but not including, TComponent, so this function
    // never enters the root itself.
    for (const TComponentClass* c = &cls; c != nullptr && c != &root; c = c->ClassParent()) {
        const TComponentClass* existing = FindLocked(registry, c->ClassName());
        // The same descriptor is already there, and its ancestors were walked when it was added,
        // so registering a class twice does nothing. A different descriptor under a matching name
        // is an error, because a stream identifies its class by name alone.
        if (existing == c) {
            return;
        }
        if (existing != nullptr) {
            throw EFilerError(FillText(SDuplicateClass, {c->ClassName()}));
        }
        registry.Classes.push_back(c);
    }
}

const TComponentClass* GetStreamClass(std::string_view name)
{
    TClassRegistry& registry = ClassRegistry();
    const std::lock_guard<std::mutex> guard(registry.Lock);
    // The lock covers only the search. The pointer stays usable afterwards because entries are
    // never removed; null means that no class matches.
    return FindLocked(registry, name);
}

const TComponentClass& FindStreamClass(std::string_view name)
{
    const TComponentClass* cls = GetStreamClass(name);
    if (cls == nullptr) {
        throw EClassNotFound(FillText(SClassNotFound, {name}));
    }
    return *cls;
}
