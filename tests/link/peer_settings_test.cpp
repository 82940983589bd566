/*
 * Checks how secret-bearing peer values are read from settings text: number widths and hex syntax
 * are tested while the text loads, and presence when a value is asked for. The typed getters take
 * a loaded Settings and return an empty result, with a message in the optional error argument,
 * when they cannot supply the value. The last test loads a settings file from disk and confirms
 * that it holds the values it looks up there.
 */
#include <gtest/gtest.h>

#include "core/settings.h"
#include "link/peer_settings.h"

namespace isp {
namespace {

// A load failure is recorded against the test but does not stop it, so the caller still gets a
// Settings object. Texts that are meant to be refused call LoadText directly instead.
Settings Load(const std::string& text) {
    Settings s;
    std::string error;
    EXPECT_TRUE(s.LoadText(text, "peer-test", error)) << error;
    return s;
}

TEST(PeerSettings, NumbersAreCheckedAgainstTheirWidthAsTheFileIsRead) {
    // One value needs 33 bits for a 32-bit key, one needs 9 bits for an 8-bit key, and one is
    // quoted text where a number belongs.
    for (const char* text : {"[peer]\nscramble_addend = 0x1FFFFFFFF\n", "[peer]\nrandom_check_start_8004 = 0x1A5\n",
                             "[peer]\nseed_state = \"12\"\n"}) {
        Settings s;
        std::string error;
        EXPECT_FALSE(s.LoadText(text, "peer-test", error)) << text;
        // The message must point to the source name, the line and the section.
        EXPECT_NE(error.find("peer-test:2: [peer] "), std::string::npos) << error;
        // The refused value itself must not appear in the message, since these settings are
        // confidential.
        EXPECT_EQ(error.find("1A5"), std::string::npos) << error;
        EXPECT_EQ(error.find("12"), std::string::npos) << error;
    }
    Settings s = Load("[peer]\nrandom_check_start_10004 = 0xA5\n");
    std::string error;
    EXPECT_EQ(PeerU8(s, peer::kRandomCheckStart10004), 0xA5);
    // A key that is absent does not fail the load; it is reported when it is first asked for.
    EXPECT_FALSE(PeerU32(s, peer::kScramblerAdvance, &error));
    EXPECT_EQ(error, "Setting [peer] scrambler_advance missing");
}

TEST(PeerSettings, TransferKeyIsCutOrPaddedToSixteenBytes) {
    // Two bytes are given, so the other fourteen are filled with zeros.
    auto key = PeerTransferKey(Load("[peer]\ntransfer_key = \"0102\"\n"));
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)[0], 1);
    EXPECT_EQ((*key)[1], 2);
    EXPECT_EQ((*key)[15], 0);
    // Forty digits make 20 bytes, of which the first 16 are kept.
    key = PeerTransferKey(Load("[peer]\ntransfer_key = \"" + std::string(40, 'F') + "\"\n"));
    ASSERT_TRUE(key);
    EXPECT_EQ((*key)[15], 0xFF);
    std::string error;
    Settings bad;
    // Bad hex digits are caught while loading, unlike a wrong length, which is adjusted later.
    EXPECT_FALSE(bad.LoadText("[peer]\ntransfer_key = \"xyz\"\n", "peer-test", error));
    EXPECT_EQ(error, "peer-test:2: [peer] transfer_key must be a quoted text of hex digits, at least one byte");
    EXPECT_FALSE(PeerTransferKey(Load(""), &error));
    EXPECT_EQ(error, "Setting [peer] transfer_key missing");
}

TEST(PeerSettings, TheResetGuardIsFourBytesAsSent) {
    auto guard = PeerResetGuard(Load("[peer]\nreset_guard = \"0A0B0C0D\"\n"));
    ASSERT_TRUE(guard);
    EXPECT_EQ(*guard, (std::array<uint8_t, 4>{0x0A, 0x0B, 0x0C, 0x0D}));
    // Another width would make a request the panel does not take: refused, not cut or padded.
    std::string error;
    // Five bytes load without complaint because the text is valid hex; the width is tested by the
    // getter.
    EXPECT_FALSE(PeerResetGuard(Load("[peer]\nreset_guard = \"0A0B0C0D0E\"\n"), &error));
    EXPECT_EQ(error, "Setting [peer] reset_guard malformed");
    EXPECT_FALSE(PeerResetGuard(Load(""), &error));
    EXPECT_EQ(error, "Setting [peer] reset_guard missing");
}

TEST(PeerSettings, PhrasesAndRepliesByKindCode) {
    // The kind is quoted because a bare dot in a TOML key would split it into two keys. Spaces
    // between the hex pairs are accepted.
    Settings s = Load("[peer.phrase]\n\"19.2\" = \"41 42\"\n[peer.reply]\n\"7\" = \"FF\"\n");
    std::string error;
    EXPECT_EQ(PeerPhraseBytes(s, "19.2"), (std::vector<uint8_t>{0x41, 0x42}));
    EXPECT_EQ(PeerReplyBytes(s, "7"), (std::vector<uint8_t>{0xFF}));
    // Kinds match whole: "19" must not find the entry for "19.2".
    EXPECT_FALSE(PeerPhraseBytes(s, "19", &error));
    EXPECT_EQ(error, "Setting [peer.phrase] 19 missing");
}

TEST(PeerSettings, TestSettingsFileHoldsEveryNumberKey) {
    Settings s;
    std::string error;
    // Fatal on failure, because each lookup below would otherwise report the same unreadable file.
    ASSERT_TRUE(s.LoadFile(ISP_TEST_SETTINGS, error)) << error;
    for (auto key : {peer::kScrambleAddend, peer::kScramblerAdvance, peer::kSeedState})
        EXPECT_TRUE(PeerU32(s, key)) << key;
    for (auto key : {peer::kRandomCheckStart8004, peer::kRandomCheckStart10004}) EXPECT_TRUE(PeerU8(s, key)) << key;
    EXPECT_TRUE(PeerTransferKey(s));
    // Entry phrases are 16 bytes; bodies with two 0xFF in front 18.
    for (const char* kind : {"1", "9", "49", "135.c", "30199"}) {
        auto p = PeerPhraseBytes(s, kind);
        ASSERT_TRUE(p) << kind;
        EXPECT_EQ(p->size(), 16u) << kind;
    }
    EXPECT_EQ(PeerPhraseBytes(s, "5")->size(), 18u);
    EXPECT_TRUE(PeerResetGuard(s));
    EXPECT_TRUE(PeerReplyBytes(s, "7"));
}

}  // namespace
}  // namespace isp
