// Marshalling: bounds checks of the reader, fixed texts, conformant buffers
// and the tagged value record.
#include <cstring>

#include <gtest/gtest.h>

#include "platform/ipc/ky_wire.h"
#include "platform/ipc/rpc_wire.h"

namespace {

using plat::rpc::Reader;
using plat::rpc::Writer;

TEST(RpcWire, ScalarsAndGuidsRoundTripAndShortInputFails) {
  const GUID g = makeGuid(0xc5718da0, 0x46ac, 0x46e8, 0xb0, 0x95, 0x64, 0xdb, 0x95, 0x03, 0x58, 0x06);
  Writer w;
  w.u32(0xdeadbeef);
  w.i32(-5);
  w.u64(1ull << 40);
  w.guid(g);
  w.u16(7);
  Reader r(w.buffer());
  EXPECT_EQ(r.u32(), 0xdeadbeefu);
  EXPECT_EQ(r.i32(), -5);
  EXPECT_EQ(r.u64(), 1ull << 40);
  EXPECT_EQ(r.guid(), g);
  EXPECT_EQ(r.u16(), 7);
  EXPECT_TRUE(r.done());

  // Every prefix of the buffer fails somewhere, never reads past its end.
  for (std::size_t n = 0; n < w.size(); ++n) {
    Reader cut(std::span<const std::uint8_t>(w.buffer().data(), n));
    cut.u32();
    cut.i32();
    cut.u64();
    cut.guid();
    cut.u16();
    EXPECT_FALSE(cut.ok()) << n;
    // The read that runs short has to throw away the rest as well. With n = 3 the opening u32
    // cannot be filled, yet remaining() must be 0, so no later read can pick up the three stray
    // bytes.
    EXPECT_EQ(cut.remaining(), 0u);
  }
  Reader extra(w.buffer());
  extra.u32();
  EXPECT_TRUE(extra.ok());
  // ok() reports that no read has failed; done() also wants the input used up. Here one u32 was
  // taken and the rest is left, so the two differ. The test routines rely on done() to refuse
  // trailing bytes.
  EXPECT_FALSE(extra.done());
}

TEST(RpcWire, FixedTextHasItsFullWidthAndAlwaysATerminator) {
  Writer w;
  EXPECT_TRUE(w.fixedText(std::u16string(127, u'n'), 128));
  EXPECT_FALSE(w.fixedText(std::u16string(128, u'n'), 128));  // no room for the terminator
  // One text takes 128 units of 2 bytes, 256 in total. The refused second call must add nothing,
  // or the fields after it would shift.
  EXPECT_EQ(w.size(), 256u);
  char16_t name[128];
  Reader r(w.buffer());
  r.fixedText(name, 128);
  EXPECT_TRUE(r.done());
  EXPECT_EQ(std::u16string(name), std::u16string(127, u'n'));

  // A peer that sends no terminator still gives a terminated text.
  std::vector<std::uint8_t> raw(256, 0x41);
  Reader r2(raw);
  r2.fixedText(name, 128);
  EXPECT_TRUE(r2.done());
  EXPECT_EQ(name[127], u'\0');
  // The peer's 128 units are 0x4141, none of them zero. The reader gives up the last unit for the
  // terminator, which leaves 127.
  EXPECT_EQ(std::char_traits<char16_t>::length(name), 127u);
}

TEST(RpcWire, ConformantBufferRespectsItsBound) {
  std::vector<std::uint8_t> data(100, 7);
  Writer w;
  EXPECT_FALSE(w.conformantBytes(data, 99));
  // A refusal leaves no count behind either, so the same writer can be used for the accepted call
  // below.
  EXPECT_EQ(w.size(), 0u);
  EXPECT_TRUE(w.conformantBytes(data, 100));
  {
    Reader r(w.buffer());
    auto b = r.conformantBytes(100);
    EXPECT_TRUE(r.done());
    EXPECT_EQ(std::vector<std::uint8_t>(b.begin(), b.end()), data);
  }
  {
    Reader r(w.buffer());
    r.conformantBytes(50);  // over the reader's bound
    EXPECT_FALSE(r.ok());
  }
  {
    Writer liar;  // claims more bytes than it carries
    liar.u32(1000);
    liar.bytes(data);
    Reader r(liar.buffer());
    // The count of 1000 passes the bound of 1 << 20, so it has to be the check against the 100
    // bytes really present that fails the read and yields an empty result.
    EXPECT_TRUE(r.conformantBytes(1 << 20).empty());
    EXPECT_FALSE(r.ok());
  }
}

_KYPropertyValue valueOf(std::uint32_t type) {
  _KYPropertyValue v;
  std::memset(&v, 0xAB, sizeof v);  // garbage beyond the arm must not travel
  v.type = static_cast<_KYValueType>(type);
  return v;
}

TEST(RpcWire, PropertyValueSendsOnlyItsArmAndRefusesOtherTags) {
  struct Case {
    std::uint32_t type;
    bool ok;
    std::size_t bytes;
  };
  // Sizes are the 4-byte tag plus the arm: 4 + 4, 4 + 8, and 4 + 512 * 2 = 1028 for text. A
  // refused tag gives 0 bytes, so not even the tag may stay in the output.
  const Case cases[] = {{KY_UINT32, true, 8},  {KY_INT32, true, 8},  {KY_UINT64, true, 12},
                        {KY_INT64, true, 12},  {KY_STRING, true, 1028}, {5, false, 0},
                        {0xFFFFFFFF, false, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    _KYPropertyValue v = valueOf(c.type);
    if (c.type == KY_UINT64) v.uint64Value = 0x1122334455667788ull;
    if (c.type == KY_STRING) {
      const char16_t text[] = u"Balanced";
      std::memcpy(v.stringValue, text, sizeof text);
    }
    Writer w;
    EXPECT_EQ(plat::rpc::writeValue(w, v), c.ok);
    EXPECT_EQ(w.size(), c.bytes);
    if (!c.ok) continue;
    _KYPropertyValue back;
    Reader r(w.buffer());
    plat::rpc::readValue(r, back);
    EXPECT_TRUE(r.done());
    EXPECT_EQ(back.type, c.type);
    if (c.type == KY_UINT64) {
      std::uint64_t got = back.uint64Value;  // packed: no reference to the member
      EXPECT_EQ(got, 0x1122334455667788ull);
    }
    if (c.type == KY_STRING) {
      EXPECT_EQ(std::u16string(back.stringValue), u"Balanced");
    }
    // The rest of the union is zero on arrival.
    const auto* u = reinterpret_cast<const std::uint8_t*>(&back.stringValue);
    // Leans on the tag order: the 32-bit tags come first, then the 64-bit ones, then text. Text
    // uses 18 bytes, the 8 letters of "Balanced" and a terminator at 2 bytes each; what follows
    // was 0xAB in the sender.
    std::size_t used = c.type <= KY_INT32 ? 4 : c.type <= KY_INT64 ? 8 : 18;
    for (std::size_t i = used; i < sizeof back.stringValue; ++i) ASSERT_EQ(u[i], 0) << i;
  }
  // A bad tag from a peer fails the reader.
  Writer w;
  w.u32(9);
  w.u32(1);
  Reader r(w.buffer());
  _KYPropertyValue back;
  plat::rpc::readValue(r, back);
  EXPECT_FALSE(r.ok());
}

TEST(RpcWire, StringValueWithoutTerminatorIsCut) {
  _KYPropertyValue v = valueOf(KY_STRING);
  for (auto& c : v.stringValue) c = u'z';
  Writer w;
  ASSERT_TRUE(plat::rpc::writeValue(w, v));
  _KYPropertyValue back;
  Reader r(w.buffer());
  plat::rpc::readValue(r, back);
  EXPECT_EQ(std::char_traits<char16_t>::length(back.stringValue), 511u);
}

TEST(RpcWire, RecordsKeepTheirSizeAndArriveTerminated) {
  _KYPropertyInfo info;
  std::memset(&info, 0, sizeof info);
  for (auto& c : info.propertyName) c = u'p';
  info.minValue.type = KY_UINT32;
  info.maxValue.type = KY_UINT32;
  info.stepValue.type = KY_UINT32;
  info.maxValue.uint32Value = 100;
  Writer w;
  ASSERT_TRUE(plat::rpc::writeRecord(w, info));
  // Inside a record a value takes its full width: the three values here hold 32-bit arms, yet the
  // size equals the whole struct. writeValue alone would send 8 bytes for such a value.
  EXPECT_EQ(w.size(), sizeof(_KYPropertyInfo));
  _KYPropertyInfo back;
  Reader r(w.buffer());
  plat::rpc::readRecord(r, back);
  EXPECT_TRUE(r.done());
  std::uint32_t max = back.maxValue.uint32Value;
  EXPECT_EQ(max, 100u);
  EXPECT_EQ(back.propertyName[127], u'\0');

  info.stepValue.type = static_cast<_KYValueType>(5);
  Writer bad;
  EXPECT_FALSE(plat::rpc::writeRecord(bad, info));
  // One bad tag in a nested value refuses the record as a whole, with no partial output.
  EXPECT_EQ(bad.size(), 0u);

  _KYProfileInfo p;
  std::memset(&p, 0x41, sizeof p);
  Writer pw;
  plat::rpc::writeRecord(pw, p);
  Reader pr(pw.buffer());
  _KYProfileInfo pb;
  plat::rpc::readRecord(pr, pb);
  EXPECT_TRUE(pr.done());
  EXPECT_EQ(pb.profileName[127], u'\0');
  EXPECT_EQ(pb.profileDescription[1023], u'\0');
}

}  // namespace
