// Codec rows: decoding and encoding 100,000-record replies against protobuf used the way it is used in a loop (a
// reused message, an arena, cached sizes into a reused buffer), encoding 1,000,000 users against 100,000 per record,
// and the scrambling stream's write against memcpy.
#include "bench/BenchData.h"
#include "bench/BenchTable.h"
#include "protocol/CryptoStreamUnit.h"
#include "protocol/ProtocolKey.h"

#include <benchmark/benchmark.h>
#include <chrono>
#include <cstring>
#include <google/protobuf/arena.h>
#include <vector>

namespace {

// Times the packet codec and the scrambling stream against protobuf and memcpy on prepared inputs.
// Data() builds the packets, their scrambled bodies and the protobuf counterparts once, and the
// benchmarks share them read-only. Small named functions pick an input and pass it to a common
// loop, so each format is timed the same way for users and sessions. The rows at the end refer to
// those functions by name in strings, so renaming a function means changing its rows too, or they
// show as not run.
constexpr int CodecRepetitions = 9;
constexpr int LargeUserCount = 1000000;
// Seconds per repetition: with nine repetitions a benchmark is timed for about 1.8 s or more.
constexpr double CodecMinTime = 0.2;

// The inputs of all codec benchmarks, filled in the constructor and afterwards reached only
// through a const reference.
struct TCodecData
{
    TCodecData()
    {
        // Comes before any packet is made or encoded. The decode benchmarks also rely on it: they
        // fetch their body through Data(), so the classes are registered before the first
        // LoadObject.
        RegisterPacketClasses();
        RegPacket = MakeRegUserReply();
        ActivePacket = MakeActiveUserReply();
        RegBody = ScrambledBody(*RegPacket);
        ActiveBody = ScrambledBody(*ActivePacket);
        RegMessage = MakeRegUserMessage();
        ActiveMessage = MakeActiveUserMessage();
        // The wire strings feed the parse benchmarks, while the messages themselves stay as input
        // for the serialising ones.
        RegMessage.SerializeToString(&RegWire);
        ActiveMessage.SerializeToString(&ActiveWire);
    }

    // The 1,000,000-user reply, made on first use only.
    const TRegUserPacket& LargeRegPacket() const
    {
        // One packet for the whole process, kept until exit. A run that filters out the large
        // benchmark never builds it.
        static const std::unique_ptr<TRegUserPacket> packet = MakeRegUserReply(LargeUserCount);
        return *packet;
    }

    std::unique_ptr<TRegUserPacket> RegPacket;
    std::unique_ptr<TActiveUserPacket> ActivePacket;
    // Scrambled encodings of the two packets above, which DecodeReply reads back.
    std::string RegBody;
    std::string ActiveBody;
    kolvane_bench::RegUserList RegMessage;
    kolvane_bench::ActiveUserList ActiveMessage;
    std::string RegWire;
    std::string ActiveWire;
};

const TCodecData& Data()
{
    // The first benchmark to call this pays for the construction, but outside its timing: callers
    // evaluate Data() before they enter the timed loop.
    static const TCodecData data;
    return data;
}

// LoadObject through a TXORCryptoStream over a TMemoryStream holding the scrambled reply body.
void DecodeReply(benchmark::State& state, const std::string& body)
{
    TMemoryStream memory;
    // The body is copied in once, before timing starts.
    memory.WriteBuffer(body.data(), body.size());
    for (auto _ : state) {
        // Each decode must start at the first byte; without this it would carry on from where the
        // previous one stopped.
        memory.SetPosition(0);
        // A new stream for each pass, so no state carries over from the previous decode.
        TXORCryptoStream crypto(memory);
        crypto.Key = ProtocolKey;
        // The packet is destroyed at the end of the iteration, so the time covers freeing the
        // records as well as creating them.
        std::unique_ptr<TComponent> packet = LoadObject(crypto);
        benchmark::DoNotOptimize(packet.get());
    }
    // Sets the bytes_per_second counter. The decode rows compare times instead, because the two
    // formats need not encode the same records in the same number of bytes.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void DecodeRegUsers(benchmark::State& state)
{
    DecodeReply(state, Data().RegBody);
}

void DecodeActiveUsers(benchmark::State& state)
{
    DecodeReply(state, Data().ActiveBody);
}

// Parsing into one message kept across iterations: Clear keeps the records and their strings for the next parse.
template <class TMessage> void ProtobufParse(benchmark::State& state, const std::string& wire)
{
    TMessage message;
    for (auto _ : state) {
        // Inside the timed loop, so the cost of emptying the message counts as part of the parse.
        message.Clear();
        // The library takes the size as an int, so the wire data must stay below 2 GiB.
        if (!message.ParseFromArray(wire.data(), static_cast<int>(wire.size()))) {
            // The loop has to be left explicitly after this call. The reporter skips failed runs,
            // so the row ends as "not run" if no repetition succeeds.
            state.SkipWithError("protobuf parse failed");
            break;
        }
        benchmark::DoNotOptimize(&message);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

// Parsing into a message on an arena that is reset after each parse.
template <class TMessage> void ProtobufParseArena(benchmark::State& state, const std::string& wire)
{
    google::protobuf::ArenaOptions options;
    // Blocks start at 1 MiB and may grow to 16 MiB, so a large parse needs few allocations.
    options.start_block_size = 1024 * 1024;
    options.max_block_size = 16 * 1024 * 1024;
    google::protobuf::Arena arena(options);
    for (auto _ : state) {
        // The arena owns the message, so it must not be deleted here.
        auto* message = google::protobuf::Arena::CreateMessage<TMessage>(&arena);
        if (!message->ParseFromArray(wire.data(), static_cast<int>(wire.size()))) {
            state.SkipWithError("protobuf parse failed");
            break;
        }
        benchmark::DoNotOptimize(message);
        // Ends the life of the message, so it has to follow the last use of the pointer. The
        // release is timed, just as DecodeReply times the destruction of its packet.
        arena.Reset();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}

void ProtobufParseRegUsers(benchmark::State& state)
{
    ProtobufParse<kolvane_bench::RegUserList>(state, Data().RegWire);
}

void ProtobufParseActiveUsers(benchmark::State& state)
{
    ProtobufParse<kolvane_bench::ActiveUserList>(state, Data().ActiveWire);
}

void ProtobufArenaParseRegUsers(benchmark::State& state)
{
    ProtobufParseArena<kolvane_bench::RegUserList>(state, Data().RegWire);
}

void ProtobufArenaParseActiveUsers(benchmark::State& state)
{
    ProtobufParseArena<kolvane_bench::ActiveUserList>(state, Data().ActiveWire);
}

// SaveObject through a TXORCryptoStream into a fresh TMemoryStream, as the exchange writes a packet. The counter
// ns_per_record is the loop's time per record written.
void EncodePacket(benchmark::State& state, const TPacket& packet, std::size_t records)
{
    // Kept outside the loop because the stream holding the length is gone after each pass. Every
    // pass encodes the same packet, so the last length serves for all.
    std::size_t size = 0;
    // A clock of its own, since the per-record counter needs the total time of the loop.
    const auto start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        // A fresh stream each time, so allocating, growing and freeing its memory is part of the
        // measured cost. The protobuf side writes into a buffer it already has.
        TMemoryStream memory;
        TXORCryptoStream crypto(memory);
        crypto.Key = ProtocolKey;
        SaveObject(crypto, packet);
        size = memory.Length();
        benchmark::DoNotOptimize(memory.Memory());
    }
    const double elapsed = std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
    // For example, 2,000,000,000 ns over 400 iterations of 100,000 records is 50 ns per record.
    // This makes runs with different record counts comparable.
    state.counters["ns_per_record"] =
        elapsed / (static_cast<double>(state.iterations()) * static_cast<double>(records));
}

void EncodeRegUsers(benchmark::State& state)
{
    // The count is only used as a divisor, so it must equal the number of records in the packet or
    // ns_per_record is wrong.
    EncodePacket(state, *Data().RegPacket, BenchUserCount);
}

void EncodeActiveUsers(benchmark::State& state)
{
    EncodePacket(state, *Data().ActivePacket, BenchUserCount);
}

void EncodeRegUsers1M(benchmark::State& state)
{
    // The large packet is built while the arguments are evaluated, before EncodePacket starts its
    // clock.
    EncodePacket(state, Data().LargeRegPacket(), LargeUserCount);
}

// Serialising with the sizes computed once beforehand into one buffer kept across iterations.
template <class TMessage> void ProtobufSerialize(benchmark::State& state, const TMessage& message)
{
    // Also stores the sizes of the nested messages, which the serialising call below reads without
    // recomputing. The message must therefore not change in between.
    const std::size_t size = message.ByteSizeLong();
    std::vector<std::uint8_t> buffer(size);
    for (auto _ : state) {
        // Writes without a bounds check, so the buffer must hold at least the size computed above.
        std::uint8_t* end = message.SerializeWithCachedSizesToArray(buffer.data());
        benchmark::DoNotOptimize(end);
        // Makes the compiler treat the buffer as read, so it cannot drop or merge the writes of
        // successive passes.
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void ProtobufSerializeRegUsers(benchmark::State& state)
{
    ProtobufSerialize(state, Data().RegMessage);
}

void ProtobufSerializeActiveUsers(benchmark::State& state)
{
    ProtobufSerialize(state, Data().ActiveMessage);
}

constexpr std::size_t XorBytesCount = 4 * 1024 * 1024;

std::vector<std::uint8_t> Pattern()
{
    std::vector<std::uint8_t> bytes(XorBytesCount);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Keeps the low byte: positions 0, 1 and 2 give 7, 138 and 13. As 131 is odd, each run of
        // 256 positions holds every byte value once, and both benchmarks get identical data.
        bytes[i] = static_cast<std::uint8_t>(i * 131 + 7);
    }
    return bytes;
}

// One 4 MiB write through the scrambling stream into a memory stream whose block is kept between writes.
void XorWrite4MiB(benchmark::State& state)
{
    const std::vector<std::uint8_t> source = Pattern();
    TMemoryStream memory;
    // Makes room for the full write beforehand, so the loop does not time the block growing.
    memory.Reserve(XorBytesCount);
    TXORCryptoStream crypto(memory);
    crypto.Key = ProtocolKey;
    for (auto _ : state) {
        // Empties the stream so that each pass writes the same 4 MiB rather than adding to the
        // previous one.
        memory.Clear();
        crypto.WriteBuffer(source.data(), source.size());
        benchmark::DoNotOptimize(memory.Memory());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * XorBytesCount));
}

void Memcpy4MiB(benchmark::State& state)
{
    const std::vector<std::uint8_t> source = Pattern();
    // Zero-filled here, so the pages of the target are already touched when timing starts.
    std::vector<std::uint8_t> target(XorBytesCount);
    for (auto _ : state) {
        std::memcpy(target.data(), source.data(), source.size());
        benchmark::DoNotOptimize(target.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * XorBytesCount));
}

} // namespace

// Registers the benchmark under the function's own name, which the rows quote. With nine
// repetitions the median is the fifth value in sorted order, not an average of two.
#define KOLVANE_CODEC_BENCH(fn)                                                                                        \
    BENCHMARK(fn)->Unit(benchmark::kMicrosecond)->Repetitions(CodecRepetitions)->MinTime(CodecMinTime)

KOLVANE_CODEC_BENCH(DecodeRegUsers);
KOLVANE_CODEC_BENCH(ProtobufParseRegUsers);
KOLVANE_CODEC_BENCH(ProtobufArenaParseRegUsers);
KOLVANE_CODEC_BENCH(DecodeActiveUsers);
KOLVANE_CODEC_BENCH(ProtobufParseActiveUsers);
KOLVANE_CODEC_BENCH(ProtobufArenaParseActiveUsers);
KOLVANE_CODEC_BENCH(EncodeRegUsers);
KOLVANE_CODEC_BENCH(ProtobufSerializeRegUsers);
KOLVANE_CODEC_BENCH(EncodeActiveUsers);
KOLVANE_CODEC_BENCH(ProtobufSerializeActiveUsers);
KOLVANE_CODEC_BENCH(EncodeRegUsers1M);
KOLVANE_CODEC_BENCH(XorWrite4MiB);
KOLVANE_CODEC_BENCH(Memcpy4MiB);

KOLVANE_BENCH_ROW({.Order = 10,
                   .Title = "Decode TRegUserPacket, 100,000 users / protobuf parse into a reused message",
                   .Measured = {"DecodeRegUsers", ""},
                   .Peer = {{"ProtobufParseRegUsers", ""}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 0.7});
// Shares its measured side with the row above, so the two rows differ only in how protobuf gets
// its memory.
KOLVANE_BENCH_ROW({.Order = 11,
                   .Title = "Decode TRegUserPacket, 100,000 users / protobuf parse on a reset arena",
                   .Measured = {"DecodeRegUsers", ""},
                   .Peer = {{"ProtobufArenaParseRegUsers", ""}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 0.7});
KOLVANE_BENCH_ROW({.Order = 20,
                   .Title = "Decode TActiveUserPacket, 100,000 sessions / protobuf parse into a reused message",
                   .Measured = {"DecodeActiveUsers", ""},
                   .Peer = {{"ProtobufParseActiveUsers", ""}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 0.8});
KOLVANE_BENCH_ROW({.Order = 21,
                   .Title = "Decode TActiveUserPacket, 100,000 sessions / protobuf parse on a reset arena",
                   .Measured = {"DecodeActiveUsers", ""},
                   .Peer = {{"ProtobufArenaParseActiveUsers", ""}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 0.8});
// The empty counter name selects the time per iteration: 4 ms against 10 ms gives 0.400 x and
// meets 0.45.
KOLVANE_BENCH_ROW({.Order = 30,
                   .Title = "Encode TRegUserPacket, 100,000 users / protobuf cached-size serialise, reused buffer",
                   .Measured = {"EncodeRegUsers", ""},
                   .Peer = {{"ProtobufSerializeRegUsers", ""}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 0.45});
KOLVANE_BENCH_ROW(
    {.Order = 31,
     .Title = "Encode TActiveUserPacket, 100,000 sessions / protobuf cached-size serialise, reused buffer",
     .Measured = {"EncodeActiveUsers", ""},
     .Peer = {{"ProtobufSerializeActiveUsers", ""}},
     .Kind = TRatioTarget::AtMost,
     .Target = 0.45});
// Compares the encoder with itself: 1.0 would mean the cost grows in step with the record count,
// and 1.3 allows each record to cost 30% more in the large packet.
KOLVANE_BENCH_ROW({.Order = 32,
                   .Title = "Encode TRegUserPacket, ns per record: 1,000,000 users / 100,000 users",
                   .Measured = {"EncodeRegUsers1M", "ns_per_record"},
                   .Peer = {{"EncodeRegUsers", "ns_per_record"}},
                   .Kind = TRatioTarget::AtMost,
                   .Target = 1.3});
// Higher is better for a rate, hence AtLeast: 10 GB/s against 16 GB/s gives 0.625 x and meets 0.5.
// The library bases these rates on CPU time unless real time is requested, whereas rows without a
// counter use real time.
KOLVANE_BENCH_ROW({.Order = 40,
                   .Title = "TXORCryptoStream write 4 MiB / memcpy 4 MiB (throughput)",
                   .Measured = {"XorWrite4MiB", "bytes_per_second"},
                   .Peer = {{"Memcpy4MiB", "bytes_per_second"}},
                   .Kind = TRatioTarget::AtLeast,
                   .Target = 0.5,
                   .Unit = TValueUnit::BytesPerSec});
