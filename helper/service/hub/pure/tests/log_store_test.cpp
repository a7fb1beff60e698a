/*
 * Checks what a LogStore returns to readers and who pays for the memory behind it. Appended
 * entries are held as separate blocks, and Joined hands out a SharedText that refers to them, so
 * log and snapshots can hold the same entry and it is freed with its last holder. The tests watch
 * this from three sides: the charge on a budget, the bytes taken from a memory resource, and
 * whether two texts share their parts.
 */
#include "pure/log_store.h"
#include "pure/line_splitter.h"
#include "pure/tests/numbered_logs.h"

#include <gtest/gtest.h>

#include <memory_resource>
#include <string>

namespace orvalink::hub {
namespace {

TEST(LogStore, JoinsEntriesWithAnEmptyLineBetweenThem) {
  LogStore store;
  EXPECT_EQ(store.Joined(), "");
  store.Append("x");
  store.Append("y");
  EXPECT_EQ(store.Joined(), "x\n\ny\n");
  EXPECT_EQ(store.Joined(), "x\n\ny\n") << "reading must not change the store";
}

TEST(LogStore, KeepsTheNewestHundredEntries) {
  LogStore store;
  // The store drops the oldest entry for each one past a hundred, so of 250 entries 151 to 250
  // remain.
  for (int i = 1; i <= 250; ++i) store.Append(std::to_string(i));
  EXPECT_EQ(store.Joined(), NumberedLogs("", 151, 250));
}

TEST(LogStore, EntriesAreChargedWhileTheLogOrASnapshotHoldsThem) {
  ByteBudget budget(1 << 20);
  {
    LogStore log(budget);
    log.Append("0123456789abcdef");
    const std::size_t entry = budget.held();
    EXPECT_GT(entry, 18u + 64) << "the entry, with its LF and the empty line after it, and the block that keeps it";
    SharedText snapshot = log.Joined();
    ASSERT_EQ(snapshot.parts().size(), 1u);
    EXPECT_EQ(snapshot.parts()[0].own_bytes(), entry) << "what shedding weighs is what was charged";
    const std::size_t list = snapshot.own_bytes();
    EXPECT_GT(list, 0u);
    EXPECT_LT(list, 300u) << "a snapshot copies no entry";
    EXPECT_EQ(budget.held(), entry + list);
    for (int i = 0; i < 100; ++i) log.Append("x");
    EXPECT_EQ(snapshot, "0123456789abcdef\n") << "what a reader holds does not change under it";
    // A one-character entry costs 15 bytes less than the 16-character one measured above; the
    // overhead of LF, empty line and block is the same.
    const std::size_t hundred = 100 * (entry - 15);
    EXPECT_EQ(budget.held(), entry + list + hundred) << "the entry that made way is held by the snapshot";
    // Frees both the first entry and the snapshot's list. The total falls to exactly the hundred
    // entries, so the log itself no longer keeps that old snapshot.
    snapshot = {};
    EXPECT_EQ(budget.held(), hundred) << "and goes back with it";
    {
      const SharedText newest = log.Joined();
      EXPECT_GT(budget.held(), hundred);
    }
    EXPECT_GT(budget.held(), hundred) << "the log keeps its newest snapshot for readers to come";
  }
  EXPECT_EQ(budget.held(), 0u);
}

TEST(LogStore, AnEntryThatLeavesTheBudgetOverfullAsksForShedding) {
  ByteBudget budget(1000);  // overfull past 750
  int asked = 0;
  budget.ShedWith([&] { ++asked; });
  LogStore log(budget);
  log.Append(std::string(500, 'x'));
  EXPECT_EQ(asked, 0);
  const SharedText kept = log.Joined();
  // The text alone would make 500 + 250 = 750, exactly on the mark and not past it; the line ends
  // and bookkeeping charged with each entry carry it over.
  log.Append(std::string(250, 'y'));
  EXPECT_EQ(asked, 1) << "past the overfull mark, the log asks whoever sheds";
}

// Memory that counts the bytes it has given out and not had back.
class CountedMemory final : public std::pmr::memory_resource {
 public:
  std::size_t out = 0;

 private:
  void* do_allocate(std::size_t bytes, std::size_t alignment) override {
    out += bytes;
    return std::pmr::new_delete_resource()->allocate(bytes, alignment);
  }
  void do_deallocate(void* block, std::size_t bytes, std::size_t alignment) override {
    out -= bytes;
    std::pmr::new_delete_resource()->deallocate(block, bytes, alignment);
  }
  // Only the same object is equal, since a block returned to another instance would upset both
  // counts.
  bool do_is_equal(const std::pmr::memory_resource& other) const noexcept override { return this == &other; }
};

TEST(LogStore, EntriesLieInTheMemoryTheLogIsGivenUntilTheirLastHolderLetsThemGo) {
  // Outlives the log and the snapshot, whose entries go back to it when they are destroyed, and is
  // still there for the final check for 0.
  CountedMemory memory;
  {
    LogStore log(HeldBytes(), &memory);
    const std::string piece(LineSplitter::kMaxLineBytes, 'x');
    log.Append(piece);
    EXPECT_GT(memory.out, piece.size()) << "the entry, its LF and the empty line after it";
    // Measured before a snapshot exists, so that this is the first entry's share.
    const std::size_t one = memory.out;
    SharedText snapshot = log.Joined();
    const std::string line(20, 'y');
    // Exactly as many appends as the log can hold, so the long first entry leaves the log and the
    // snapshot is its last holder.
    for (std::size_t i = 0; i < LogStore::kCapacity; ++i) log.Append(line);
    const std::size_t with_snapshot = memory.out;
    EXPECT_GT(with_snapshot, one + LogStore::kCapacity * line.size()) << "the snapshot keeps the entry that made way";
    snapshot = {};
    EXPECT_EQ(memory.out, with_snapshot - one) << "the entry went back with its last holder";
  }
  EXPECT_EQ(memory.out, 0u);
}

TEST(LogStore, SnapshotsOfALogThatChangesShareTheEntriesTheyHaveInCommon) {
  LogStore log;
  for (int i = 1; i <= 100; ++i) log.Append(std::to_string(i));
  const SharedText before = log.Joined();
  log.Append("101");
  const SharedText after = log.Joined();
  ASSERT_EQ(before.parts().size(), 100u);
  ASSERT_EQ(after.parts().size(), 100u);
  // Entry 1 made way for 101, so everything moved down by one: part 0 of `after` and part 1 of
  // `before` are both the entry "2".
  for (std::size_t i = 1; i < 100; ++i) {
    EXPECT_TRUE(after.parts()[i - 1].SharesWith(before.parts()[i])) << "entry " << i + 1 << " is not copied";
  }
  EXPECT_EQ(before, NumberedLogs("", 1, 100));
  EXPECT_EQ(after, NumberedLogs("", 2, 101));
}

TEST(LogStore, ReadersShareOneTextUntilTheLogChanges) {
  LogStore store;
  store.Append("x");
  const SharedText first = store.Joined();
  const SharedText second = store.Joined();
  EXPECT_TRUE(second.SharesWith(first)) << "a second reader copies nothing";
  store.Append("y");
  const SharedText third = store.Joined();
  EXPECT_FALSE(third.SharesWith(first));
  EXPECT_EQ(third, "x\n\ny\n");
  EXPECT_EQ(first, "x\n") << "what a reader holds does not change under it";
  EXPECT_TRUE(store.Joined().SharesWith(third));
}

}  // namespace
}  // namespace orvalink::hub
