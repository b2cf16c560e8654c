// When a waiting thread of the bus polls instead of sleeping: the setting,
// the CPU count, the few places for pollers, and each thread's record of
// whether polling paid.
#include "api/SpinWait.h"
#include "lpcserver/lpcmonitor.h"

#include <gtest/gtest.h>

using namespace lpcserver;

namespace {

class SpinWaitTest : public testing::Test {
protected:
    void TearDown() override
    {
        spin::SetCpuCountForTesting(0);
        SetSpinWait(kDefaultSpinWaitMicroseconds);
    }
};

TEST_F(SpinWaitTest, SettingAndCpuCountDecideTheBound)
{
    spin::SetCpuCountForTesting(16);
    EXPECT_EQ(GetSpinWait(), kDefaultSpinWaitMicroseconds);
    EXPECT_EQ(spin::BoundNs(), qint64{kDefaultSpinWaitMicroseconds} * 1000);
    SetSpinWait(0);
    EXPECT_EQ(spin::BoundNs(), 0);
    SetSpinWait(5000);  // at most a millisecond
    EXPECT_EQ(GetSpinWait(), 1000u);
    EXPECT_EQ(spin::BoundNs(), 1000000);
    spin::SetCpuCountForTesting(3);
    EXPECT_EQ(spin::BoundNs(), 0);
    spin::SetCpuCountForTesting(4);
    EXPECT_EQ(spin::BoundNs(), 1000000);
}

TEST_F(SpinWaitTest, OnePollerPerFourCpus)
{
    spin::SetCpuCountForTesting(8);
    EXPECT_TRUE(spin::EnterPoller());
    EXPECT_TRUE(spin::EnterPoller());
    EXPECT_FALSE(spin::EnterPoller());
    spin::LeavePoller();
    EXPECT_TRUE(spin::EnterPoller());
    spin::LeavePoller();
    spin::LeavePoller();
}

TEST_F(SpinWaitTest, HistoryBacksOffAfterMissesAndRecoversWhenAWaitIsShort)
{
    spin::SetCpuCountForTesting(16);
    spin::CHistory history;
    int looks = 0;
    const auto never = [&looks] {
        ++looks;
        return false;
    };
    const qint64 bound = 20000;
    // Polls, and each run of misses doubles the waits that don't: 1, then 3.
    const bool pattern[] = {true, false, true, false, false, false, true};
    for (const bool polls : pattern) {
        const int before = looks;
        EXPECT_FALSE(history.Poll(bound, 1, never));
        EXPECT_EQ(looks > before, polls);
    }
    // Skipping again; a wait that ended within the bound clears the record.
    EXPECT_FALSE(history.Poll(bound, 1, never));
    history.NoteUnpolled(bound / 2, bound);
    const int before = looks;
    EXPECT_TRUE(history.Poll(bound, 1, [&looks] { return ++looks > 0; }));
    EXPECT_GT(looks, before);
    // No bound, no poll, and nothing learnt.
    EXPECT_FALSE(history.Poll(0, 1, never));
}

}  // namespace
