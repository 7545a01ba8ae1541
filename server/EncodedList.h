// Records kept in their wire form, scrambled, in key order, cut into chunks that replies send as they are.
//
// A reply holds the chunks it sends; a chunk a reply holds is never changed again, so a change copies only the
// one chunk it falls in (a chunk no reply holds is changed in place). An erased record is only marked: its chunk
// is rebuilt without it when the segments are next taken, so erasing many records at once costs each chunk one
// rebuild. Not thread-safe: the owner locks.
#pragma once

#include "server/ReplySegments.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class TRegUser;

// Bytes per chunk a list aims at; a chunk is split when it grows past twice that.
inline constexpr std::size_t DefaultChunkBytes = 32 * 1024;

class TEncodedList
{
public:
    explicit TEncodedList(std::size_t chunkBytes = DefaultChunkBytes) : m_chunkBytes(chunkBytes) {}

    // Puts `bytes` under `key`: replaces the record of that key, or inserts it at its place in key order (at
    // the end, without a search, when the key is above every other).
    void Put(std::int64_t key, std::string_view bytes);
    // Drops the record of that key, if there is one.
    void Erase(std::int64_t key);
    void Clear();

    // Every record's bytes in key order, as chunks to send one after another.
    const TReplySegments& Segments();
    // Records and bytes held (erased ones no longer counted).
    std::size_t Count() const { return m_count; }
    std::size_t Bytes() const { return m_bytes; }

private:
    struct TChunk
    {
        std::shared_ptr<std::string> Bytes;
        std::vector<std::int64_t> Keys;  // ascending
        std::vector<std::uint32_t> Ends; // where each record ends in Bytes
        std::vector<bool> Erased;
        std::size_t ErasedCount = 0;
    };

    // The chunk whose key range takes `key` (the last one whose first key is not above it; the first chunk for
    // a key below all); m_chunks must not be empty.
    std::size_t ChunkFor(std::int64_t key) const;
    // `chunk`'s bytes, ready to be changed: a copy when a reply holds them.
    static std::string& Writable(TChunk& chunk);
    static std::size_t Begin(const TChunk& chunk, std::size_t index) { return index == 0 ? 0 : chunk.Ends[index - 1]; }
    void InsertAt(std::size_t chunkIndex, std::size_t index, std::int64_t key, std::string_view bytes);
    void SplitIfLarge(std::size_t chunkIndex);
    // Rebuilds the chunks with erased records; drops those left empty.
    void Compact();

    std::size_t m_chunkBytes;
    std::vector<TChunk> m_chunks; // by ascending key ranges
    std::size_t m_count = 0;
    std::size_t m_bytes = 0;
    bool m_erased = false;
    bool m_segmentsValid = false;
    TReplySegments m_segments;
};

// Records in their wire form (each by its own class's Save), scrambled with the protocol key; one buffer reused.
class TRecordEncoder
{
public:
    TRecordEncoder();
    ~TRecordEncoder();
    TRecordEncoder(const TRecordEncoder&) = delete;
    TRecordEncoder& operator=(const TRecordEncoder&) = delete;

    // The bytes of `record`, valid until the next call.
    std::string_view Encode(const TRegUser& record);

private:
    struct TBuffer;
    std::unique_ptr<TBuffer> m_buffer;
};
