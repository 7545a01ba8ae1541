/*
 * Keeps scrambled records sorted by key in a run of chunks, so that a reply can send shared
 * buffers instead of encoding every record again. TRecordEncoder turns a record into bytes, Put
 * and Erase keep each chunk's keys, end offsets and erased marks in step with its bytes, and
 * Segments hands out the chunks. A change drops the cached segments, which also hold the buffers
 * and would make each chunk look shared. Erased records keep their key and bytes until Segments
 * compacts, so Put can bring one back in place.
 */
#include "server/EncodedList.h"

#include "platform/Classes.h"
#include "protocol/CryptoStreamUnit.h"
#include "protocol/ProtocolKey.h"
#include "protocol/UsersUnit.h"
#include "protocol/ValueStream.h"

#include <algorithm>

struct TRecordEncoder::TBuffer
{
    TMemoryStream Stream;
};

TRecordEncoder::TRecordEncoder() : m_buffer(std::make_unique<TBuffer>()) {}

TRecordEncoder::~TRecordEncoder() = default;

std::string_view TRecordEncoder::Encode(const TRegUser& record)
{
    TMemoryStream& stream = m_buffer->Stream;
    stream.Clear();
    {
        // A fresh scrambler per record keeps its bytes independent of the records encoded before
        // it, so Put can place them anywhere.
        TXORCryptoStream scrambler(stream);
        scrambler.Key = ProtocolKey;
        TWriter writer(scrambler);
        record.Save(writer);
        writer.FlushBuffer();
    }
    return {reinterpret_cast<const char*>(stream.Memory()), stream.Length()};
}

std::size_t TEncodedList::ChunkFor(std::int64_t key) const
{
    // Finds the first chunk that starts above the key and steps back one: with first keys 1, 10
    // and 20, key 15 gives chunk 1, and key 0 gives chunk 0.
    const auto after = std::upper_bound(m_chunks.begin(), m_chunks.end(), key,
                                        [](std::int64_t k, const TChunk& chunk) { return k < chunk.Keys.front(); });
    return after == m_chunks.begin() ? 0 : static_cast<std::size_t>(after - m_chunks.begin()) - 1;
}

std::string& TEncodedList::Writable(TChunk& chunk)
{
    // A count above 1 means somebody else still holds this buffer. The copy gets an eighth more
    // room, so that small growth afterwards need not reallocate.
    if (chunk.Bytes.use_count() > 1) {
        auto copy = std::make_shared<std::string>();
        copy->reserve(chunk.Bytes->size() + chunk.Bytes->size() / 8);
        copy->assign(*chunk.Bytes);
        chunk.Bytes = std::move(copy);
    }
    return *chunk.Bytes;
}

void TEncodedList::Put(std::int64_t key, std::string_view bytes)
{
    m_segments.clear(); // the list's own hold on the chunks, so that an unshared chunk is changed in place
    m_segmentsValid = false;
    if (m_chunks.empty() || key > m_chunks.back().Keys.back()) {
        if (m_chunks.empty() || m_chunks.back().Bytes->size() + bytes.size() > m_chunkBytes) {
            TChunk chunk;
            chunk.Bytes = std::make_shared<std::string>();
            chunk.Bytes->reserve(std::max(m_chunkBytes, bytes.size()));
            m_chunks.push_back(std::move(chunk));
        }
        TChunk& last = m_chunks.back();
        Writable(last).append(bytes);
        last.Keys.push_back(key);
        last.Ends.push_back(static_cast<std::uint32_t>(last.Bytes->size()));
        last.Erased.push_back(false);
        ++m_count;
        m_bytes += bytes.size();
        return;
    }
    const std::size_t chunkIndex = ChunkFor(key);
    TChunk& chunk = m_chunks[chunkIndex];
    const auto found = std::lower_bound(chunk.Keys.begin(), chunk.Keys.end(), key);
    const auto index = static_cast<std::size_t>(found - chunk.Keys.begin());
    if (found == chunk.Keys.end() || *found != key) {
        InsertAt(chunkIndex, index, key, bytes);
        return;
    }
    const std::size_t begin = Begin(chunk, index);
    const std::size_t old = chunk.Ends[index] - begin;
    Writable(chunk).replace(begin, old, bytes);
    // Signed, as the record may shrink. With ends 10, 25, 40, replacing the second record by 20
    // bytes gives a delta of 5 and ends 10, 30, 45.
    const auto delta = static_cast<std::int64_t>(bytes.size()) - static_cast<std::int64_t>(old);
    for (std::size_t i = index; i < chunk.Ends.size(); ++i) {
        chunk.Ends[i] = static_cast<std::uint32_t>(chunk.Ends[i] + delta);
    }
    // Erase already took the old bytes out of m_bytes and the record out of m_count, so only a
    // live record's old size is subtracted here.
    if (chunk.Erased[index]) {
        chunk.Erased[index] = false;
        --chunk.ErasedCount;
        ++m_count;
    } else {
        m_bytes -= old;
    }
    m_bytes += bytes.size();
    SplitIfLarge(chunkIndex);
}

void TEncodedList::InsertAt(std::size_t chunkIndex, std::size_t index, std::int64_t key, std::string_view bytes)
{
    TChunk& chunk = m_chunks[chunkIndex];
    // Inserting 5 bytes at index 1 with ends 10, 25 gives ends 10, 15, 30: the new end goes in,
    // and those behind it move up.
    const std::size_t begin = Begin(chunk, index);
    Writable(chunk).insert(begin, bytes);
    chunk.Keys.insert(chunk.Keys.begin() + static_cast<std::ptrdiff_t>(index), key);
    chunk.Ends.insert(chunk.Ends.begin() + static_cast<std::ptrdiff_t>(index),
                      static_cast<std::uint32_t>(begin + bytes.size()));
    chunk.Erased.insert(chunk.Erased.begin() + static_cast<std::ptrdiff_t>(index), false);
    for (std::size_t i = index + 1; i < chunk.Ends.size(); ++i) {
        chunk.Ends[i] = static_cast<std::uint32_t>(chunk.Ends[i] + bytes.size());
    }
    ++m_count;
    m_bytes += bytes.size();
    SplitIfLarge(chunkIndex);
}

void TEncodedList::SplitIfLarge(std::size_t chunkIndex)
{
    TChunk& chunk = m_chunks[chunkIndex];
    if (chunk.Bytes->size() <= 2 * m_chunkBytes || chunk.Keys.size() < 2) {
        return;
    }
    // Halves by record count, not by bytes: 5 records give 2 below and 3 above, and cut is the
    // byte where the third begins. One half may still be too large if it holds a big record.
    const std::size_t half = chunk.Keys.size() / 2;
    const std::size_t cut = chunk.Ends[half - 1];
    TChunk upper;
    upper.Bytes = std::make_shared<std::string>(*chunk.Bytes, cut);
    upper.Keys.assign(chunk.Keys.begin() + static_cast<std::ptrdiff_t>(half), chunk.Keys.end());
    for (std::size_t i = half; i < chunk.Ends.size(); ++i) {
        upper.Ends.push_back(static_cast<std::uint32_t>(chunk.Ends[i] - cut));
    }
    upper.Erased.assign(chunk.Erased.begin() + static_cast<std::ptrdiff_t>(half), chunk.Erased.end());
    upper.ErasedCount = static_cast<std::size_t>(std::count(upper.Erased.begin(), upper.Erased.end(), true));
    auto lower = std::make_shared<std::string>(*chunk.Bytes, 0, cut);
    chunk.Bytes = std::move(lower);
    chunk.Keys.resize(half);
    chunk.Ends.resize(half);
    chunk.Erased.resize(half);
    chunk.ErasedCount -= upper.ErasedCount;
    m_chunks.insert(m_chunks.begin() + static_cast<std::ptrdiff_t>(chunkIndex) + 1, std::move(upper));
}

void TEncodedList::Erase(std::int64_t key)
{
    if (m_chunks.empty()) {
        return;
    }
    TChunk& chunk = m_chunks[ChunkFor(key)];
    const auto found = std::lower_bound(chunk.Keys.begin(), chunk.Keys.end(), key);
    if (found == chunk.Keys.end() || *found != key) {
        return;
    }
    const auto index = static_cast<std::size_t>(found - chunk.Keys.begin());
    if (chunk.Erased[index]) {
        return;
    }
    // Only the mark changes, not the bytes, so no copy is needed even while a reply holds the
    // chunk.
    chunk.Erased[index] = true;
    ++chunk.ErasedCount;
    --m_count;
    m_bytes -= chunk.Ends[index] - Begin(chunk, index);
    m_erased = true;
    m_segments.clear();
    m_segmentsValid = false;
}

void TEncodedList::Clear()
{
    m_chunks.clear();
    m_segments.clear();
    m_segmentsValid = false;
    m_count = 0;
    m_bytes = 0;
    m_erased = false;
}

void TEncodedList::Compact()
{
    for (TChunk& chunk : m_chunks) {
        if (chunk.ErasedCount == 0) {
            continue;
        }
        TChunk kept;
        kept.Bytes = std::make_shared<std::string>();
        kept.Bytes->reserve(chunk.Bytes->size());
        for (std::size_t i = 0; i < chunk.Keys.size(); ++i) {
            if (chunk.Erased[i]) {
                continue;
            }
            kept.Bytes->append(*chunk.Bytes, Begin(chunk, i), chunk.Ends[i] - Begin(chunk, i));
            kept.Keys.push_back(chunk.Keys[i]);
            kept.Ends.push_back(static_cast<std::uint32_t>(kept.Bytes->size()));
            kept.Erased.push_back(false);
        }
        chunk = std::move(kept);
    }
    // Chunks left without keys must go, because ChunkFor and Put read Keys.front() and
    // Keys.back().
    std::erase_if(m_chunks, [](const TChunk& chunk) { return chunk.Keys.empty(); });
    m_erased = false;
}

const TReplySegments& TEncodedList::Segments()
{
    // Between changes the same list is returned without any work. The reference is to the member
    // that the next change clears, so a caller that must outlast it needs a copy.
    if (!m_segmentsValid) {
        if (m_erased) {
            Compact();
        }
        m_segments.clear();
        m_segments.reserve(m_chunks.size());
        for (const TChunk& chunk : m_chunks) {
            m_segments.push_back(chunk.Bytes);
        }
        m_segmentsValid = true;
    }
    return m_segments;
}
