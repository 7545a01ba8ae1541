// Component streams: the tagged value codec, the object envelope and the class registry.
//
// Wire format (all integers little-endian two's complement, texts raw 8-bit bytes, no terminator):
//   value        := tag payload
//   integer      := 02 i8 | 03 i16 | 04 i32            (always the smallest form that holds the value)
//   text         := 06 len8 bytes | 0C len32 bytes     (short form up to 255 bytes)
//   boolean      := 09 (true) | 08 (false)
//   list         := 01 ... 00
//   short text   := len8 bytes                         (untagged; envelope names only)
//   object       := "TPF0" [prefix] classname objname properties children own-values
//   prefix       := F0..FF, followed by an integer when flag 2 is set (read and ignored)
//   properties   := { shorttext value } 00             (accepted names: Name, Tag, Left, Top)
//   children     := 00                                 (child records are refused with EReadError)
//
// TWriter and TReader each buffer through one 4096-byte block, so the underlying stream sees few large calls.
#pragma once

#include "platform/Classes.h"
#include "platform/SysUtils.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

enum ValueTag : std::uint8_t
{
    TagEnd = 0x00,
    TagList = 0x01,
    TagInt8 = 0x02,
    TagInt16 = 0x03,
    TagInt32 = 0x04,
    TagExtended = 0x05,
    TagShortString = 0x06,
    TagIdent = 0x07,
    TagFalse = 0x08,
    TagTrue = 0x09,
    TagBinary = 0x0A,
    TagSet = 0x0B,
    TagLongString = 0x0C,
    TagNil = 0x0D,
    TagCollection = 0x0E,
    TagSingle = 0x0F,
    TagCurrency = 0x10,
    TagDate = 0x11,
    TagWideString = 0x12,
};

// Codec messages.
inline constexpr const char* SInvalidImage = "Invalid stream format";
inline constexpr const char* SInvalidPropertyValue = "Invalid property value";
inline constexpr const char* SClassNotFound = "Class %s not found";
inline constexpr const char* SInvalidName = "''%s'' is not a valid component name";
inline constexpr const char* SPropertyException = "Error reading %s%s%s: %s";
inline constexpr const char* SUnknownProperty = "Property does not exist";
inline constexpr const char* SInvalidPropertyPath = "Invalid property path";
inline constexpr const char* SDuplicateClass = "A class named %s already exists";

inline constexpr std::size_t FilerBufferSize = 4096;

class TWriter
{
public:
    // Borrows `stream` for the writer's life; bytes reach it when the buffer fills, on FlushBuffer and on
    // destruction (where a failure is swallowed: call FlushBuffer to see it).
    explicit TWriter(TStream& stream);
    TWriter(const TWriter&) = delete;
    TWriter& operator=(const TWriter&) = delete;
    ~TWriter();

    void PutTag(std::uint8_t tag)
    {
        if (m_used == FilerBufferSize) {
            FlushBuffer();
        }
        m_buffer[m_used++] = tag;
    }
    void PutShortText(std::string_view text);
    void PutInteger(std::int32_t value);
    void PutString(std::string_view text);
    void PutBoolean(bool value) { PutTag(value ? TagTrue : TagFalse); }
    void PutListBegin() { PutTag(TagList); }
    void PutListEnd() { PutTag(TagEnd); }

    // Raw bytes through the buffer.
    void Write(const void* data, std::size_t count);
    // Hands the buffered bytes to the stream; EWriteError "Stream write error" if it takes fewer.
    void FlushBuffer();
    // Tells the target that about `count` more bytes are coming, so that it can make room once.
    void ExpectBytes(std::size_t count);

private:
    friend class TWriterRun; // the in-place writing of whole records, inside the protocol module

    TStream& m_stream;
    std::size_t m_used = 0;
    std::array<std::uint8_t, FilerBufferSize> m_buffer;
};

class TReader
{
public:
    // Borrows `stream` and reads from its current position. On destruction the stream is moved back over the
    // bytes fetched but not consumed, so it then stands just after the last byte read.
    explicit TReader(TStream& stream);
    TReader(const TReader&) = delete;
    TReader& operator=(const TReader&) = delete;
    ~TReader();

    // Every Get... raises EReadError "Stream read error" when the source runs out.
    std::uint8_t GetTag()
    {
        if (m_position == m_end) {
            RefillOrFail();
        }
        return m_buffer[m_position++];
    }
    std::uint8_t PeekTag()
    {
        if (m_position == m_end) {
            RefillOrFail();
        }
        return m_buffer[m_position];
    }
    std::string GetShortText();
    std::int32_t GetInteger();
    std::string GetString();
    // The same into an existing string, reusing its storage (the record readers' form).
    void GetString(std::string& text);
    bool GetBoolean() { return GetTag() == TagTrue; }
    void GetListBegin();
    bool AtListEnd() { return PeekTag() == TagEnd; }
    void GetListEnd();

    // Exactly `count` raw bytes or EReadError "Stream read error".
    void Read(void* data, std::size_t count);

private:
    // Fetches the next block; false at the end of the source.
    bool Refill();
    // The same, failing at the end of the source.
    void RefillOrFail();
    // A text of `length` bytes not all in the buffer, read into `text` only once it has all come.
    void ReadLongText(std::string& text, std::size_t length);

    friend class TReaderRun; // the in-place reading of whole records, inside the protocol module

    TStream& m_stream;
    std::size_t m_position = 0;
    std::size_t m_end = 0;
    std::array<std::uint8_t, FilerBufferSize> m_buffer;
};

class TComponent;

// What the registry knows of a streamable class: its name, its parent and how to create it by name alone.
class TComponentClass
{
public:
    using Factory = std::unique_ptr<TComponent> (*)();

    TComponentClass(const char* className, const TComponentClass* parent, Factory factory)
        : m_className(className), m_parent(parent), m_factory(factory)
    {
    }
    TComponentClass(const TComponentClass&) = delete;
    TComponentClass& operator=(const TComponentClass&) = delete;

    std::string_view ClassName() const { return m_className; }
    const TComponentClass* ClassParent() const { return m_parent; }
    // A new object of this class, its own constructor run.
    std::unique_ptr<TComponent> Create() const { return m_factory(); }
    bool InheritsFrom(const TComponentClass& other) const;

private:
    const char* m_className;
    const TComponentClass* m_parent;
    Factory m_factory;
};

// Declares the class metadata inside a streamable class; pair with KOLVANE_DEFINE_COMPONENT in the .cpp.
#define KOLVANE_DECLARE_COMPONENT()                                                                                    \
public:                                                                                                                \
    static const TComponentClass& StaticClass();                                                                       \
    const TComponentClass& ClassType() const override                                                                  \
    {                                                                                                                  \
        return StaticClass();                                                                                          \
    }

#define KOLVANE_DEFINE_COMPONENT(Class, Base)                                                                          \
    const TComponentClass& Class::StaticClass()                                                                        \
    {                                                                                                                  \
        static const TComponentClass cls(#Class, &Base::StaticClass(),                                                 \
                                         []() -> std::unique_ptr<TComponent> { return std::make_unique<Class>(); });   \
        return cls;                                                                                                    \
    }

// Base of every object carried in a component stream.
class TComponent
{
public:
    TComponent() = default;
    TComponent(const TComponent&) = delete;
    TComponent& operator=(const TComponent&) = delete;
    virtual ~TComponent() = default;

    static const TComponentClass& StaticClass();
    virtual const TComponentClass& ClassType() const { return StaticClass(); }
    std::string_view ClassName() const { return ClassType().ClassName(); }

    // Empty or an identifier: an ASCII letter or '_', then letters, digits and '_'.
    std::string Name;

    // Base: reads the properties section and the children section, each with its closing 00.
    // Derived classes call the base first, then read their own fields in the order they write them.
    virtual void LoadState(TReader& reader);
    // Base: class name, object name, 00 (properties), 00 (children). Derived: base first, then own fields.
    virtual void SaveState(TWriter& writer) const;
};

// True for an empty text or an identifier.
bool IsValidIdent(std::string_view name);

// Writes "TPF0" and the object, and flushes everything to `target` before returning.
void SaveObject(TStream& target, const TComponent& object);

// Which classes a read may create; nullptr takes every registered class.
using TClassFilter = bool (*)(const TComponentClass& cls);

// Makes the object of a class the stream names, in place of the class's own Create: an object of a class derived
// from it that reads its state its own way (a list kept in a compact form). Nothing (a null result) leaves it
// to Create.
using TObjectMaker = std::function<std::unique_ptr<TComponent>(const TComponentClass& cls)>;

// Reads one object from the source's current position. The caller owns the result; on failure nothing is left
// behind and the source stands after the bytes consumed. A class that `accept` refuses fails like an unregistered
// one, with EClassNotFound "Class %s not found", before any object is created.
std::unique_ptr<TComponent> LoadObject(TStream& source, TClassFilter accept = nullptr, const TObjectMaker& make = {});

// Enters `cls` and its ancestors below TComponent (nearest first, up to the first one already registered).
// EFilerError "A class named %s already exists" when another class has the name (ASCII case ignored).
void RegisterStreamClass(const TComponentClass& cls);

// First registered class of that name (ASCII case ignored); EClassNotFound "Class %s not found" otherwise.
const TComponentClass& FindStreamClass(std::string_view name);
// The same, or nullptr.
const TComponentClass* GetStreamClass(std::string_view name);
