// The limiter behind the refusal lines: a burst per window, and the count
// of what was left out handed to the next line that is written.
#include "log/Refusals.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Step {
    qint64 now_ms;
    bool allowed;
    int left_out;  // reported with an allowed line
};

struct Case {
    const char* name;
    std::vector<Step> steps;
};

class RateLimitCases : public ::testing::TestWithParam<Case> { };

TEST_P(RateLimitCases, BurstWindowAndLeftOutCount)
{
    lpcserver::CRateLimit limit(2, 1000);
    for (size_t i = 0; i < GetParam().steps.size(); ++i) {
        const Step& step = GetParam().steps[i];
        int left_out = -1;
        EXPECT_EQ(limit.Allow(step.now_ms, &left_out), step.allowed) << "step " << i;
        if (step.allowed) {
            EXPECT_EQ(left_out, step.left_out) << "step " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, RateLimitCases,
    ::testing::Values(
        Case{"burst_then_dropped", {{0, true, 0}, {1, true, 0}, {2, false, 0}, {999, false, 0}}},
        Case{"next_window_reports_what_was_left_out",
            {{0, true, 0}, {1, true, 0}, {2, false, 0}, {3, false, 0}, {1000, true, 2},
                {1001, true, 0}, {1002, false, 0}}},
        // The window starts with its first line, not on a fixed grid.
        Case{"window_from_first_line",
            {{500, true, 0}, {1400, true, 0}, {1450, false, 0}, {1500, true, 1}}},
        Case{"quiet_source_never_limited", {{0, true, 0}, {5000, true, 0}, {10000, true, 0}}}),
    [](const ::testing::TestParamInfo<Case>& param) { return std::string(param.param.name); });

}  // namespace
