/*
 * Checks that JsonEventWriter puts out each event as one line that parses on its own, and that
 * ReportingHost records questions along with their answers. The fixture collects the lines in
 * memory and parses them back, so a raw line end inside a text would split an object and fail the
 * parse. For the questions, a ScriptedHost supplies the answers, which ReportingHost both returns
 * to the caller and reports through the writer.
 */
#include <gtest/gtest.h>

#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "app/console/json_events.h"
#include "support/scripted_host.h"

namespace isp {
namespace {

// The objects written to a memory stream, one per line.
class JsonLines : public ::testing::Test {
protected:
    JsonLines() : out_(::open_memstream(&buf_, &len_)), events(out_) {}
    // The writer is destroyed after this body, when the stream is already closed, so its
    // destructor must not write.
    ~JsonLines() override {
        std::fclose(out_);
        std::free(buf_);
    }
    // Returns all objects since the start of the test. A line that does not parse is reported as a
    // failure and still adds an empty object, so the count stays that of the lines.
    std::vector<QJsonObject> Objects() {
        std::fflush(out_);
        std::vector<QJsonObject> r;
        std::istringstream lines(std::string(buf_, len_));
        for (std::string line; std::getline(lines, line);) {
            QJsonParseError error{};
            QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(line), &error);
            EXPECT_EQ(error.error, QJsonParseError::NoError) << line;
            r.push_back(doc.object());
        }
        return r;
    }

    // The order matters: buf_ and len_ get their initial values before open_memstream takes their
    // addresses, and events needs the opened stream.
    char* buf_ = nullptr;
    size_t len_ = 0;
    std::FILE* out_;
    JsonEventWriter events;
};

TEST_F(JsonLines, TextsKeepEveryByteAsAValidString) {
    // The lone byte E9 is not valid UTF-8; it has to come out as U+00E9, which is C3 A9 in the
    // expected text. The blank after \x01 ends the escape, which would otherwise take in the c and
    // a as hex digits.
    const std::string text = "say \"ok\"\\\r\n\t\x01 caf\xE9 \x7F";
    events.OnLine(TAMStatus::Events::LineWrite::Add, text);
    auto objects = Objects();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].value("event").toString(), "line");
    EXPECT_EQ(objects[0].value("op").toString(), "add");
    EXPECT_EQ(objects[0].value("text").toString(), QString::fromUtf8("say \"ok\"\\\r\n\t\x01 caf\xC3\xA9 \x7F"));
}

TEST_F(JsonLines, QuestionsPutToTheUserAreReportedWithTheAnswerGiven) {
    test::ScriptedHost console;
    ReportingHost host(console, events);
    console.boxAnswers = {BoxAnswer::YesToAll};
    console.choiceAnswers = {2};
    EXPECT_EQ(host.MessageBox("Write it?", BoxKind::ConfirmAll), BoxAnswer::YesToAll);
    int number = 0;
    EXPECT_TRUE(host.ChooseItem("Choose device", "", {{"Panel A", 1}, {"Panel B", 2}}, -1, number));
    std::string value;
    // No text answer is scripted, so the input is refused and reported as "cancel".
    EXPECT_FALSE(host.InputText("Serial number", "Number", value));
    auto objects = Objects();
    ASSERT_EQ(objects.size(), 3u);
    EXPECT_EQ(objects[0].value("kind").toString(), "confirm_all");
    EXPECT_EQ(objects[0].value("text").toString(), "Write it?");
    EXPECT_EQ(objects[0].value("answer").toString(), "yes_to_all");
    EXPECT_EQ(objects[1].value("kind").toString(), "choose");
    EXPECT_EQ(objects[1].value("answer").toString(), "2 Panel B");
    EXPECT_EQ(objects[2].value("kind").toString(), "input");
    EXPECT_EQ(objects[2].value("answer").toString(), "cancel");
}

TEST_F(JsonLines, TheResultCarriesTheRegionByte) {
    // The high byte of 0x5706 is the region, 0x57, and the low byte is the result, 6.
    events.Result(0x5706, 6);
    auto objects = Objects();
    ASSERT_EQ(objects.size(), 1u);
    EXPECT_EQ(objects[0].value("exit_code").toInt(), 0x5706);
    EXPECT_EQ(objects[0].value("exit_code_hex").toString(), "0x5706");
    EXPECT_EQ(objects[0].value("result").toInt(), 6);
    EXPECT_EQ(objects[0].value("region").toInt(), 0x57);
    EXPECT_EQ(objects[0].value("exit_status").toInt(), 6);
}

}  // namespace
}  // namespace isp
