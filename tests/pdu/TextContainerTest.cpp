/*
 * Checks the key=value text of a PDU in both directions, plus the small string helpers. Parse
 * feeds raw bytes to buf2pairsList, and the table fixes how it treats malformed input.
 * CTextContainer then writes pairs into a PDU and reads them back, with padding showing up only
 * when the PDU is serialized.
 */
#include <gtest/gtest.h>
#include <string>

#include <iscsilib/pdu/Headers.h>
#include <iscsilib/pdu/TextContainer.h>
#include <iscsilib/pdu/tools.h>
#include <iscsilib/support/MemDev.h>

namespace iscsilib::pdu {
namespace {

std::list<SPair> Parse(const std::string& text) {
    std::list<SPair> pairs;
    // The length is passed separately because the text holds NULs as separators.
    buf2pairsList(text.data(), static_cast<int>(text.size()), pairs);
    return pairs;
}

TEST(TextContainer, ParserRules) {
    using namespace std::string_literals;
    struct Row {
        const char* name;
        std::string text;
        std::list<SPair> pairs;
    };
    // A pair is stored only when a NUL arrives after an equals sign. So in "A\0B=1\0" the first
    // NUL ends nothing and the key grows to AB, while "A=1" without a NUL yields no pair.
    const Row rows[] = {
        {"empty", ""s, {}},
        {"two pairs in order", "A=1\0B=2\0"s, {{"A", "1"}, {"B", "2"}}},
        {"no closing NUL", "A=1"s, {}},
        {"trailing key dropped", "A=1\0B"s, {{"A", "1"}}},
        {"further equals dropped", "K=a=b\0"s, {{"K", "ab"}}},
        {"leading NULs skipped", "\0\0A=1\0"s, {{"A", "1"}}},
        {"empty key", "=x\0"s, {{"", "x"}}},
        {"empty value", "a=\0"s, {{"a", ""}}},
        {"key without equals runs on", "A\0B=1\0"s, {{"AB", "1"}}},
        {"duplicates kept", "A=1\0A=2\0"s, {{"A", "1"}, {"A", "2"}}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(Parse(row.text), row.pairs);
    }
    std::list<SPair> kept{{"old", "v"}};
    buf2pairsList("A=1", 0, kept);
    buf2pairsList("A=1", -4, kept);
    EXPECT_EQ(kept.size(), 1u);  // not cleared, nothing added
}

TEST(TextContainer, AddPairAppendsAndPads) {
    auto pdu = CGenericPdu::CreateNew();
    CTextContainer text(pdu);
    text.AddPair("TargetName", "iqn.1");
    // 10 for the key, 1 for the equals sign, 5 for the value and 1 for the closing NUL; padding is
    // not counted.
    EXPECT_EQ(pdu->GetDataLength(), 17u);
    EXPECT_EQ(static_cast<unsigned int>(
                  reinterpret_cast<STextResponseHeader*>(pdu->GetBHS())->DataSegmentLength),
              17u);
    text.AddPair("TargetAddress", "127.0.0.1:3260,1");
    const auto pairs = text.GetPairs();
    EXPECT_EQ(pairs,
              (std::list<SPair>{{"TargetName", "iqn.1"}, {"TargetAddress", "127.0.0.1:3260,1"}}));

    auto single = CGenericPdu::CreateNew();
    // The container is a temporary; the text stays in the PDU.
    CTextContainer(single).AddPair("TargetName", "iqn.1");
    auto out = std::make_shared<io::mem_dev_t>();
    single->Serialize(out);
    // 48 header bytes, then 17 of data padded to 20, the next multiple of 4.
    EXPECT_EQ(out->GetBuf()->size(), 48u + 17 + 3);
}

TEST(TextHelpers, HexSpaceAndFormat) {
    EXPECT_EQ(Hex2Str(255), "ff");
    EXPECT_EQ(Hex2Str(0), "0");
    EXPECT_EQ(Hex2Str(0xb0), "b0");
    EXPECT_EQ(FSpace(3), "   ");
    EXPECT_EQ(FStr("LUN: %llu", 5ULL), "LUN: 5");
    // Long enough to show that formatted output is not cut at a few hundred characters.
    const std::string longText(600, 'x');
    EXPECT_EQ(FStr("%s!", longText.c_str()), longText + "!");
}

}  // namespace
}  // namespace iscsilib::pdu
