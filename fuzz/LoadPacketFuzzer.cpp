// LoadObject and LoadPacket on arbitrary bytes, the packet classes registered.
//
// Besides success, the only acceptable outcome is one of the codec's exceptions. A packet that was rebuilt must
// write itself back and read back to the same bytes, and the source must stand inside the data afterwards.
#include "fuzz/FuzzSupport.h"
#include "protocol/ConnectionUnit.h"
#include "protocol/CryptoStreamUnit.h"
#include "protocol/ProtocolKey.h"
#include "protocol/ValueStream.h"

#include <cstdint>
#include <exception>
#include <memory>
#include <typeinfo>

namespace {

// Saves `object`, reads it back and saves the copy: both streams must be equal.
void CheckRoundTrip(const TComponent& object)
{
    TMemoryStream first;
    SaveObject(first, object);
    first.SetPosition(0);
    std::unique_ptr<TComponent> copy;
    try {
        copy = LoadObject(first);
    } catch (const std::exception& e) {
        Fail("a saved object does not read back:", e.what());
    }
    if (&copy->ClassType() != &object.ClassType()) {
        Fail("read back as another class:", std::string(copy->ClassName()));
    }
    TMemoryStream second;
    SaveObject(second, *copy);
    if (Content(first) != Content(second)) {
        Fail("saving the copy gives other bytes");
    }
}

template <class TLoad> void LoadOne(TStream& source, std::int64_t size, TLoad load)
{
    try {
        std::unique_ptr<TComponent> object = load(source);
        if (object == nullptr) {
            Fail("load returned nothing");
        }
        CheckRoundTrip(*object);
    } catch (const EStreamError&) {
    } catch (const EComponentError&) {
    } catch (const EListError&) {
    }
    const std::int64_t position = source.Position();
    if (position < 0 || position > size) {
        Fail("source position outside the data");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    static const bool registered = (RegisterPacketClasses(), true);
    (void)registered;

    TMemoryStream memory;
    Fill(memory, data, size);
    const auto length = static_cast<std::int64_t>(size);
    LoadOne(memory, length, [](TStream& s) -> std::unique_ptr<TComponent> { return LoadObject(s); });

    // The same bytes as a received body: scrambled in memory, read back through the scrambling stream.
    Fill(memory, data, size);
    if (size != 0) {
        XorBytes(memory.Memory(), size, ProtocolKey);
    }
    TXORCryptoStream crypto(memory);
    crypto.Key = ProtocolKey;
    LoadOne(crypto, length, [](TStream& s) -> std::unique_ptr<TComponent> {
        std::unique_ptr<TPacket> packet = LoadPacket(s);
        if (packet != nullptr && !IsPacketClass(packet->ClassType())) {
            Fail("LoadPacket gave a class outside the packets:", std::string(packet->ClassName()));
        }
        return packet;
    });
    return 0;
}
