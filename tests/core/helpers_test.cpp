/*
 * Checks the text and wrap-around helpers against fixed values, then runs AskUser on a scripted
 * host. Each case gives one box answer and follows the caller's counter from arming, through the
 * silent yeses it pays for, to the next real question.
 */
#include <gtest/gtest.h>

#include "core/host.h"
#include "core/text.h"
#include "support/scripted_host.h"

namespace isp {
namespace {

TEST(TextHelpers, UpperHexDecimalWrap) {
    EXPECT_EQ(UpperCase("fullAuto\xe9-1"), "FULLAUTO\xe9-1");
    // HexDigits keeps exactly the width asked for and drops higher digits, while DecimalText below
    // pads but never cuts.
    EXPECT_EQ(HexDigits(0x1A2B, 2), "2B");
    EXPECT_EQ(HexDigits(0xA, 4), "000A");
    EXPECT_EQ(HexDigits(0xDEADBEEF, 10), "00DEADBEEF");
    EXPECT_EQ(DecimalText(42, 5), "   42");
    EXPECT_EQ(DecimalText(123456, 3), "123456");
    EXPECT_EQ(DecimalText(7, 0), "7");
    EXPECT_EQ(WrapAdd<uint16_t>(0xFFFF, 1), 0);
    EXPECT_EQ(WrapSub<uint8_t>(0, 1), 0xFF);
    // 5 - 10 is -5, which modulo 2^32 is 0xFFFFFFFB.
    EXPECT_EQ(WrapSub<uint32_t>(5, 10), 0xFFFFFFFBu);
}

TEST(AskUser, CountersAfterYesAndYesToAll) {
    struct Case { BoxKind kind; BoxAnswer first; bool answer; int silentYes; };
    const Case cases[] = {
        {BoxKind::Confirm, BoxAnswer::Yes, true, 3},
        {BoxKind::Warning, BoxAnswer::Yes, true, 3},
        {BoxKind::ConfirmAll, BoxAnswer::Yes, true, 0},   // Yes on kinds 3/4 does not arm the counter
        {BoxKind::ConfirmAll, BoxAnswer::YesToAll, true, 130},
        {BoxKind::WarningAll, BoxAnswer::YesToAll, true, 130},
        {BoxKind::Confirm, BoxAnswer::No, false, 0},
        {BoxKind::Info, BoxAnswer::Ok, false, 0},
        {BoxKind::Confirm, BoxAnswer::Closed, false, 0},
    };
    for (const Case& c : cases) {
        test::ScriptedHost host;
        uint8_t counter = 0;
        host.boxAnswers = {c.first};
        EXPECT_EQ(AskUser(host, "q", c.kind, counter), c.answer);
        EXPECT_EQ(counter, c.silentYes);
        // Each silent yes uses up one count: 3 calls after Yes, 130 after YesToAll.
        for (int i = 0; i < c.silentYes; ++i) EXPECT_TRUE(AskUser(host, "q", c.kind, counter));
        EXPECT_EQ(host.questions.size(), 1u) << "the counter answered without a box";
        // The counter is used up: the next call asks again (and the queue answers No).
        EXPECT_FALSE(AskUser(host, "q", c.kind, counter));
        EXPECT_EQ(host.questions.size(), 2u);
    }
}

}  // namespace
}  // namespace isp
