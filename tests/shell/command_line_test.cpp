/*
 * Checks how start-up arguments become a start request, in two separate steps. ParseCommandLine
 * takes out the double-dash options and leaves the other words in their order; ReadStartWords
 * turns a list of such words into a port number and mode flags. The first test compares a table of
 * word lists with the expected request. The other two feed argument lists to the parser and look
 * at the filled fields, or at the refusal and its message.
 */
#include <gtest/gtest.h>

#include "app/shell/command_line.h"

namespace isp {
namespace {

TEST(CommandLine, PortAndModeWords) {
    // port is the number as read, even out of range: "257" gives 257 with valid false, while a
    // word that is not plain digits, or that overflows, gives 0. Without a valid port the mode
    // flags stay false, even after FULLAUTO.
    struct Case {
        std::vector<std::string> words;
        int32_t port;
        bool valid, autoMode, restoreDefaults, exitWhenDone;
    };
    const Case cases[] = {
        {{}, 0, false, false, false, false},
        {{"3"}, 3, true, false, false, false},  // a port alone: interactive run at once
        {{"3", "AUTO"}, 3, true, true, false, false},
        {{"3", "xyz"}, 3, true, true, false, false},  // any second word means automatic
        {{"3", "FULLAUTO"}, 3, true, true, false, true},
        {{"3", "AUTODEFAULT"}, 3, true, true, true, false},
        {{"3", "FULLAUTODEFAULT"}, 3, true, true, true, true},
        {{"3", "fullautodefault"}, 3, true, true, true, true},  // upper-cased first
        {{"3", "FullAuto", "REG=E"}, 3, true, true, false, true},
        {{"3", "REG=E"}, 3, true, true, false, false},
        {{"1", "AUTO"}, 1, true, true, false, false},
        {{"256", "AUTO"}, 256, true, true, false, false},
        {{"003"}, 3, true, false, false, false},
        {{"0", "FULLAUTO"}, 0, false, false, false, false},
        {{"257", "FULLAUTO"}, 257, false, false, false, false},
        {{"COM3", "FULLAUTO"}, 0, false, false, false, false},
        {{"3x", "AUTO"}, 0, false, false, false, false},
        {{"+3", "AUTO"}, 0, false, false, false, false},
        {{"-3", "AUTO"}, 0, false, false, false, false},
        {{" 3", "AUTO"}, 0, false, false, false, false},
        {{"", "AUTO"}, 0, false, false, false, false},
        {{"99999999999", "AUTO"}, 0, false, false, false, false},
        {{"OVERWRITE", "3"}, 0, false, false, false, false},
    };
    for (const Case& c : cases) {
        std::string name;
        for (const auto& w : c.words) name += "[" + w + "]";
        // The brackets keep an empty word or a leading blank visible in a failure message, as in
        // [][AUTO] and [ 3][AUTO].
        SCOPED_TRACE(name);
        StartRequest r = ReadStartWords(c.words);
        EXPECT_EQ(r.portArgument, c.port);
        EXPECT_EQ(r.portArgumentValid, c.valid);
        EXPECT_EQ(r.autoMode, c.autoMode);
        EXPECT_EQ(r.restoreDefaults, c.restoreDefaults);
        EXPECT_EQ(r.exitWhenDone, c.exitWhenDone);
    }
}

TEST(CommandLine, OwnOptionsAreRemovedWherever) {
    // One cl goes through all four calls, so the later checks also show that a call clears what
    // the one before it left: console is true after the first call and false after the last.
    CommandLine cl;
    std::string error;
    ASSERT_TRUE(ParseCommandLine({"--console", "3", "--settings=my.toml", "FULLAUTO", "SetSN123"}, cl, error));
    EXPECT_TRUE(cl.console);
    EXPECT_FALSE(cl.help);
    EXPECT_FALSE(cl.info);
    EXPECT_EQ(cl.settingsPath, "my.toml");
    EXPECT_EQ(cl.words, (std::vector<std::string>{"3", "FULLAUTO", "SetSN123"}));

    ASSERT_TRUE(ParseCommandLine({"--settings", "a b.toml", "--help", "--version", "OVERWRITE", "--info"}, cl, error));
    EXPECT_EQ(cl.settingsPath, "a b.toml");
    EXPECT_EQ(cl.logPath, "");
    EXPECT_TRUE(cl.help);
    EXPECT_TRUE(cl.info);
    EXPECT_TRUE(cl.version);
    EXPECT_EQ(cl.words, (std::vector<std::string>{"OVERWRITE"}));

    // When an option is given twice the later value wins, whichever of the two spellings each one
    // uses.
    ASSERT_TRUE(ParseCommandLine({"--log=run.log", "3", "--log", "other.log"}, cl, error));
    EXPECT_EQ(cl.logPath, "other.log");
    EXPECT_EQ(cl.words, (std::vector<std::string>{"3"}));

    // "--" ends our options; "-" and single-dash words are positional.
    ASSERT_TRUE(ParseCommandLine({"3", "--", "--console", "-x", "-"}, cl, error));
    EXPECT_FALSE(cl.console);
    EXPECT_EQ(cl.words, (std::vector<std::string>{"3", "--console", "-x", "-"}));
}

TEST(CommandLine, BadOptionsAreRefused) {
    const std::vector<std::vector<std::string>> cases = {
        {"--bogus"}, {"3", "--settings"}, {"--settings="}, {"--console=yes"}, {"--log"}, {"--log="}, {"--logs=x"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        // Both are new for each case, so a message left by an earlier case cannot satisfy the
        // check on error.
        CommandLine cl;
        std::string error;
        EXPECT_FALSE(ParseCommandLine(args, cl, error));
        EXPECT_FALSE(error.empty());
    }
}

}  // namespace
}  // namespace isp
