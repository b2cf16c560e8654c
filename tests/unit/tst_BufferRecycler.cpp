// The memory a connection keeps for its next large buffer.
#include "transport/BufferRecycler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

using namespace lpcserver;

namespace {

// Exercises when a recycler keeps a buffer, hands it out again or lets it go. Buffers go out
// through Take and come back through Give; KeptBytes and the constData() addresses then tell
// reused memory from fresh. Every test builds its own recycler, so the tests share no state, and
// the last one runs against the real clock.
constexpr qsizetype kMiB = 1024 * 1024;

// A buffer as a connection fills one: taken, then appended to.
QByteArray Filled(CBufferRecycler& recycler, qsizetype size, char byte)
{
    QByteArray buffer = recycler.Take(size);
    buffer.append(QByteArray(static_cast<ByteArraySize>(size), byte));
    return buffer;
}

struct ReuseCase {
    const char* name;
    qsizetype kept;
    qsizetype wanted;
    bool reused;
};

class BufferRecyclerReuse : public ::testing::TestWithParam<ReuseCase> { };

}  // namespace

TEST_P(BufferRecyclerReuse, TakesTheKeptMemoryOnlyWhenItFits)
{
    const ReuseCase& c = GetParam();
    CBufferRecycler recycler;
    QByteArray given = Filled(recycler, c.kept, 'k');
    // Noted before the move: the block keeps its address as ownership passes to the recycler.
    const char* memory = given.constData();
    recycler.Give(std::move(given));
    const QByteArray taken = recycler.Take(c.wanted);
    EXPECT_EQ(taken.size(), 0);
    EXPECT_GE(taken.capacity(), c.wanted);
    // A fresh block can't match by chance, because in those cases the recycler still holds the old
    // one.
    EXPECT_EQ(taken.constData() == memory, c.reused);
    // What isn't taken stays for a later fit.
    EXPECT_EQ(recycler.KeptBytes() > 0, !c.reused);
}

// The limits sit one byte apart: 4 MiB serves a request for 1 MiB, exactly four times less, but
// not 1 MiB - 1, whose fourfold is 4 MiB - 4.
INSTANTIATE_TEST_SUITE_P(Sizes, BufferRecyclerReuse,
    ::testing::Values(ReuseCase{"same", kMiB, kMiB, true},
        ReuseCase{"smaller_within_four_times", 4 * kMiB, kMiB, true},
        ReuseCase{"too_large_for_it", 4 * kMiB, kMiB - 1, false},
        ReuseCase{"too_small", kMiB, kMiB + 1, false}),
    [](const ::testing::TestParamInfo<ReuseCase>& param_info) { return param_info.param.name; });

TEST(BufferRecycler, KeepsNeitherSharedNorSmallNorHugeBuffers)
{
    CBufferRecycler recycler;
    // Still held elsewhere: reusing it would overwrite those bytes.
    QByteArray held = Filled(recycler, kMiB, 'h');
    recycler.Give(held);
    EXPECT_EQ(recycler.KeptBytes(), 0);
    QByteArray next = recycler.Take(kMiB);
    next.append(QByteArray(kMiB, 'n'));
    EXPECT_EQ(held, QByteArray(kMiB, 'h'));

    recycler.Give(Filled(recycler, CBufferRecycler::kMinBytes / 2, 's'));
    EXPECT_EQ(recycler.KeptBytes(), 0);
    QByteArray huge;
    // Raises only the capacity, to one byte past the bound; the size stays 0.
    huge.reserve(CBufferRecycler::kMaxBytes + 1);
    recycler.Give(std::move(huge));
    EXPECT_EQ(recycler.KeptBytes(), 0);
}

TEST(BufferRecycler, KeepsSeveralWithinItsBoundNewestFirst)
{
    CBufferRecycler recycler;
    // Room only: these are never written, so they cost no memory.
    constexpr qsizetype kLarge = 30 * kMiB;
    std::vector<QByteArray> buffers;
    std::vector<const char*> memory;
    // All three are taken before one is given back, so their addresses differ.
    for (int i = 0; i < 3; ++i) {
        buffers.push_back(recycler.Take(kLarge));
        memory.push_back(buffers.back().constData());
    }
    for (QByteArray& buffer : buffers) {
        recycler.Give(std::move(buffer));
    }
    EXPECT_LE(recycler.KeptBytes(), CBufferRecycler::kMaxBytes);
    // Two buffers make 60 MiB and three 90 MiB.
    EXPECT_GE(recycler.KeptBytes(), 2 * kLarge);
    // The oldest made room; the two newest are taken back.
    std::vector<const char*> taken;
    for (int i = 0; i < 2; ++i) {
        // The temporary is gone after this statement; its address is only compared, never read
        // through.
        taken.push_back(recycler.Take(kLarge).constData());
    }
    // Sorted because the order in which the two come back doesn't matter.
    std::sort(taken.begin(), taken.end());
    std::vector<const char*> newest{memory[1], memory[2]};
    std::sort(newest.begin(), newest.end());
    EXPECT_EQ(taken, newest);
    EXPECT_EQ(recycler.KeptBytes(), 0);
}

TEST(BufferRecycler, LetsGoOnceIdleAndRefusesLateBuffers)
{
    constexpr qint64 kIdleNs = 50 * 1000 * 1000;
    CBufferRecycler recycler(kIdleNs);
    // In use, so that the connection keeps its release timer going, from
    // the first Take until everything is let go: also while the buffer is
    // out, and whatever the size taken.
    EXPECT_FALSE(recycler.InUse());
    QByteArray buffer = Filled(recycler, kMiB, 'a');
    EXPECT_TRUE(recycler.InUse());
    recycler.Give(std::move(buffer));
    EXPECT_GT(recycler.KeptBytes(), 0);
    const qint64 left = recycler.ReleaseIfIdle();
    EXPECT_GT(left, 0);
    EXPECT_LE(left, kIdleNs);
    EXPECT_GT(recycler.KeptBytes(), 0);
    EXPECT_TRUE(recycler.InUse());

    // A buffer taken before the pause comes back after it.
    QByteArray late = Filled(recycler, kMiB, 'b');
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (recycler.ReleaseIfIdle() > 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(recycler.ReleaseIfIdle(), 0);
    EXPECT_EQ(recycler.KeptBytes(), 0);
    EXPECT_FALSE(recycler.InUse());
    recycler.Give(std::move(late));
    EXPECT_EQ(recycler.KeptBytes(), 0);
    const QByteArray again = recycler.Take(CBufferRecycler::kMinBytes);
    EXPECT_TRUE(recycler.InUse());
}
