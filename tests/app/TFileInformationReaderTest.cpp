// The reader behind the file dialogs' information lines: a quick read is
// delivered before Read returns, a slow one later through the event loop
// while the caller goes on, and only the latest request is ever delivered.

#include "app/TFileInformationReader.h"

#include "FakeIEDialogs.h"

#include <gtest/gtest.h>

#include <QObject>
#include <QtTest/QTest>

#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using TLines = TFileInformationReader::TLines;

// Work that answers Text once Gate opens.
std::function<TLines()> Blocked(std::shared_future<void> Gate, std::string Text)
{
    return [Gate, Text] {
        Gate.wait();
        TLines lines;
        lines[0] = Text;
        return lines;
    };
}

class TInformationReaderTest : public ::testing::Test
{
protected:
    void TearDown() override
    {
        // No worker may wait on a gate of a finished test.
        for (auto& gate : gates)
            gate.set_value();
        QTest::qWait(50);
    }

    std::shared_future<void> Gate() { return gates.emplace_back().get_future().share(); }
    std::function<void(const TLines&)> Record()
    {
        return [this](const TLines& lines) { delivered.push_back(lines[0]); };
    }

    std::vector<std::promise<void>> gates;
    std::vector<std::string> delivered;
    QObject context;
};

} // namespace

TEST_F(TInformationReaderTest, AQuickReadComesAtOnceASlowOneLaterAndOnlyTheLatest)
{
    TFileInformationReader reader(&context);
    std::shared_future<void> open = Gate();
    gates.back().set_value();
    gates.pop_back();
    EXPECT_TRUE(reader.Read(Blocked(open, "quick"), Record(), 10s));
    EXPECT_EQ(delivered, std::vector<std::string>{"quick"});

    // Read returns while the work is still blocked: the dialog goes on.
    std::shared_future<void> first = Gate(), second = Gate();
    EXPECT_FALSE(reader.Read(Blocked(first, "first"), Record(), 1ms));
    EXPECT_FALSE(reader.Read(Blocked(second, "second"), Record(), 1ms));
    for (auto& gate : gates)
        gate.set_value();
    gates.clear();
    EXPECT_TRUE(QTest::qWaitFor([&] { return delivered.size() == 2; }, 10000));
    QTest::qWait(100);
    EXPECT_EQ(delivered, (std::vector<std::string>{"quick", "second"}));
}

TEST_F(TInformationReaderTest, CancelledOrDestroyedReadersDeliverNothing)
{
    std::shared_future<void> gate = Gate();
    {
        TFileInformationReader reader(&context);
        EXPECT_FALSE(reader.Read(Blocked(gate, "cancelled"), Record(), 1ms));
        reader.Cancel();
        TFileInformationReader gone(&context);
        EXPECT_FALSE(gone.Read(Blocked(gate, "destroyed"), Record(), 1ms));
    }
    gates.back().set_value();
    gates.clear();
    QTest::qWait(200);
    EXPECT_TRUE(delivered.empty());
}

TEST_F(TInformationReaderTest, AnErrorOfTheWorkIsShownOnTheCallersThread)
{
    TFakeIEDialogs dialogs;
    TScopedIEDialogs use(dialogs);
    TFileInformationReader reader(&context);
    EXPECT_TRUE(reader.Read([]() -> TLines { throw std::runtime_error("Range check error"); }, Record(), 10s));
    EXPECT_TRUE(delivered.empty());
    ASSERT_EQ(dialogs.Messages.size(), 1u);
    EXPECT_EQ(dialogs.Messages[0].Text, "Range check error");
}
