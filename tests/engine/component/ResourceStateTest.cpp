#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/component/clResourceState.h"
#include "platform/Exception.h"

// A value object that neither the list nor its items know (outside the anonymous namespace, so
// that its class name is plain).
class TForeign : public TPersistent {};

namespace {

// A clock the test moves by hand, at 1000 counts per second.
struct FakeClock {
    static inline int64_t Now = 0;
    static inline int64_t Frequency = 1000;
    static inline bool CounterWorks = true;
    static inline int FrequencyReads = 0;

    static void Install() {
        Now = 0;
        Frequency = 1000;
        CounterWorks = true;
        FrequencyReads = 0;
        SetResourceStateClock(
            [](int64_t* Value) {
                if (!CounterWorks) return false;
                *Value = Now;
                return true;
            },
            [](int64_t* Value) {
                ++FrequencyReads;
                *Value = Frequency;
                return true;
            });
    }
    static void SetSeconds(double Seconds) { Now = static_cast<int64_t>(Seconds * Frequency); }
};

class ResourceStateTest : public ::testing::Test {
  protected:
    void SetUp() override {
        FakeClock::Install();
        List.SetOnChanged([this](TPersistent* Sender) {
            EXPECT_EQ(Sender, &List);
            ++Changes;
        });
    }
    void TearDown() override { SetResourceStateClock({}, {}); }

    // Appends items with the given statuses without counting the notifications.
    void AddItems(const std::vector<TclProcessStatus>& Statuses) {
        for (TclProcessStatus Status : Statuses) List.Add()->SetStatus(Status);
        Changes = 0;
    }

    TclResourceStateList List;
    int Changes = 0;
};

struct PlanCase {
    int64_t Threads;
    int64_t Size;
    std::vector<int64_t> Positions;
    std::vector<int64_t> Lengths;
};

TEST_F(ResourceStateTest, InitPlansSegmentsOnAnEmptyList) {
    const PlanCase Cases[] = {
        {5, 100003, {0, 20000, 40000, 60000, 80000}, {20000, 20000, 20000, 20000, 20003}},
        {3, 2, {0, 0, 0}, {0, 0, 2}},
        {4, 0, {0, 0, 0, 0}, {0, 0, 0, 0}},
        {2, -1, {0, 0}, {0, 0}},
        {1, 7, {0}, {7}},
        {10,
         100000,
         {0, 10000, 20000, 30000, 40000, 50000, 60000, 70000, 80000, 90000},
         std::vector<int64_t>(10, 10000)},
        {0, 100, {}, {}},
        {-3, 100, {}, {}},
    };
    for (const PlanCase& C : Cases) {
        SCOPED_TRACE("Init(" + std::to_string(C.Threads) + ", " + std::to_string(C.Size) + ")");
        List.Clear();
        Changes = 0;
        List.Init(C.Threads, C.Size);
        EXPECT_EQ(List.ResourceSize(), C.Size);
        ASSERT_EQ(List.Count(), static_cast<int>(C.Positions.size()));
        EXPECT_EQ(Changes, List.Count());  // one notification per appended item
        for (int i = 0; i < List.Count(); ++i) {
            EXPECT_EQ(List.Items(i)->ResourcePos(), C.Positions[i]) << "item " << i;
            EXPECT_EQ(List.Items(i)->BytesToProceed(), C.Lengths[i]) << "item " << i;
            EXPECT_EQ(List.Items(i)->BytesProceed(), 0);
            EXPECT_EQ(List.Items(i)->Status(), psUnknown);
            EXPECT_EQ(List.Items(i)->ResourceState(), &List);
        }
    }
}

TEST_F(ResourceStateTest, InitKeepsAnExistingPlanButResetsStatusesAndStatistics) {
    // A plan restored from an earlier run: 50000 bytes already on disk.
    List.SetResourceSize(250000);
    const int64_t Saved[][3] = {{0, 125000, 30000}, {125000, 125000, 20000}};
    for (const auto& S : Saved) {
        TclResourceStateItem* Item = List.Add();
        Item->SetResourcePos(S[0]);
        Item->SetBytesToProceed(S[1]);
        Item->SetBytesProceed(S[2]);
        Item->SetStatus(psFailed);
    }
    List.UpdateStatus(nullptr, psTerminated);
    Changes = 0;

    FakeClock::SetSeconds(10);
    List.Init(5, 999);
    EXPECT_EQ(Changes, 0);
    EXPECT_EQ(List.Count(), 2);
    EXPECT_EQ(List.ResourceSize(), 250000);
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(List.Items(i)->ResourcePos(), Saved[i][0]);
        EXPECT_EQ(List.Items(i)->BytesToProceed(), Saved[i][1]);
        EXPECT_EQ(List.Items(i)->BytesProceed(), Saved[i][2]);
        EXPECT_EQ(List.Items(i)->Status(), psUnknown);
    }
    EXPECT_EQ(List.LastStatus(), psUnknown);

    // The saved bytes do not count as received in this run.
    FakeClock::SetSeconds(12);
    List.UpdateProceed(List.Items(0), 30000 + 100000);
    EXPECT_DOUBLE_EQ(List.Speed(), 50000);
    EXPECT_DOUBLE_EQ(List.ElapsedTime(), 2);
    EXPECT_DOUBLE_EQ(List.RemainingTime(), 2);
}

TEST_F(ResourceStateTest, ItemSettersIgnoreNegativeValues) {
    using Getter = int64_t (TclResourceStateItem::*)() const;
    using Setter = void (TclResourceStateItem::*)(int64_t);
    const struct {
        const char* Name;
        Getter Get;
        Setter Set;
    } Properties[] = {
        {"ResourcePos", &TclResourceStateItem::ResourcePos, &TclResourceStateItem::SetResourcePos},
        {"BytesToProceed", &TclResourceStateItem::BytesToProceed,
         &TclResourceStateItem::SetBytesToProceed},
        {"BytesProceed", &TclResourceStateItem::BytesProceed,
         &TclResourceStateItem::SetBytesProceed},
    };
    for (const auto& P : Properties) {
        SCOPED_TRACE(P.Name);
        TclResourceStateItem* Item = List.Add();
        Changes = 0;
        (Item->*P.Set)(12345);
        EXPECT_EQ((Item->*P.Get)(), 12345);
        for (int64_t Bad : {int64_t{-1}, INT64_MIN}) {
            (Item->*P.Set)(Bad);
            EXPECT_EQ((Item->*P.Get)(), 12345);
        }
        (Item->*P.Set)(0);
        EXPECT_EQ((Item->*P.Get)(), 0);
        (Item->*P.Set)(INT64_MAX);
        EXPECT_EQ((Item->*P.Get)(), INT64_MAX);
        EXPECT_EQ(Changes, 0);  // property changes are not structural
    }
}

TEST_F(ResourceStateTest, LastStatusAggregatesByPrecedence) {
    const struct {
        std::vector<TclProcessStatus> Items;
        TclProcessStatus Own;
        TclProcessStatus Expected;
    } Cases[] = {
        {{psSuccess, psFailed}, psUnknown, psFailed},
        {{psProcess, psTerminated}, psUnknown, psProcess},
        {{psTerminated, psFailed}, psUnknown, psTerminated},
        {{psErrors, psFailed}, psUnknown, psFailed},
        {{psSuccess, psSuccess}, psFailed, psFailed},
        {{psSuccess, psUnknown}, psUnknown, psSuccess},
        {{}, psUnknown, psUnknown},
        {{}, psErrors, psErrors},
        {{psErrors, psSuccess}, psUnknown, psErrors},
        {{psSuccess, psErrors}, psTerminated, psErrors},  // an item's status outranks the own one
        {{psUnknown, psUnknown}, psUnknown, psUnknown},
        {{psSuccess, psProcess, psTerminated, psFailed, psErrors}, psSuccess, psProcess},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(::testing::PrintToString(C.Items) + " own " + std::to_string(C.Own));
        List.Clear();
        AddItems(C.Items);
        List.UpdateStatus(nullptr, C.Own);
        EXPECT_EQ(List.LastStatus(), C.Expected);
    }
}

TEST_F(ResourceStateTest, UpdatesNotifyOnceAndTouchOnlyTheirTarget) {
    AddItems({psSuccess, psProcess});

    List.UpdateStatus(nullptr, psFailed);
    EXPECT_EQ(Changes, 1);
    EXPECT_EQ(List.Items(0)->Status(), psSuccess);
    EXPECT_EQ(List.Items(1)->Status(), psProcess);
    List.Items(1)->SetStatus(psSuccess);
    EXPECT_EQ(List.LastStatus(), psFailed);  // the list's own status

    List.UpdateStatus(List.Items(0), psTerminated);
    EXPECT_EQ(Changes, 2);
    EXPECT_EQ(List.Items(0)->Status(), psTerminated);

    // The worker's count is stored as reported, without the setter's check.
    List.UpdateProceed(List.Items(1), -5);
    EXPECT_EQ(Changes, 3);
    EXPECT_EQ(List.Items(1)->BytesProceed(), -5);

    List.UpdateProceed(nullptr, 100);
    EXPECT_EQ(Changes, 4);
    EXPECT_EQ(List.BytesProceed(), -5);
}

TEST_F(ResourceStateTest, StructuralChangesNotifyInTheStatedNumbers) {
    const struct {
        const char* Name;
        std::function<void(TclResourceStateList&)> Action;
        int Expected;
    } Cases[] = {
        {"Add", [](TclResourceStateList& L) { L.Add(); }, 1},
        {"Delete", [](TclResourceStateList& L) { L.Delete(0); }, 1},
        {"Clear with items", [](TclResourceStateList& L) { L.Clear(); }, 1},
        {"SetResourceSize", [](TclResourceStateList& L) { L.SetResourceSize(5); }, 0},
        {"item setters",
         [](TclResourceStateList& L) {
             L.Items(0)->SetBytesProceed(3);
             L.Items(0)->SetStatus(psFailed);
         },
         0},
        {"InitStatistic", [](TclResourceStateList& L) { L.InitStatistic(); }, 0},
        {"Init on a plan", [](TclResourceStateList& L) { L.Init(10, 1000); }, 0},
        {"Assign",
         [](TclResourceStateList& L) {
             TclResourceStateList Other;
             Other.Init(4, 400);
             L.Assign(&Other);
         },
         1},
        {"batch of three",
         [](TclResourceStateList& L) {
             L.BeginUpdate();
             L.Add();
             L.Delete(0);
             L.Add();
             L.EndUpdate();
         },
         1},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        List.Clear();
        AddItems({psSuccess, psSuccess, psSuccess});
        C.Action(List);
        EXPECT_EQ(Changes, C.Expected);
    }

    // On an empty list, clearing does nothing and an empty copy is still one batch.
    List.Clear();
    Changes = 0;
    List.Clear();
    EXPECT_EQ(Changes, 0);
    TclResourceStateList Empty;
    List.Assign(&Empty);
    EXPECT_EQ(Changes, 1);
}

TEST_F(ResourceStateTest, StatisticsFollowTheClock) {
    // 50000 bytes saved, the run starts at 0 s, 150000 bytes in all at 2 s.
    TclResourceStateItem* Item = List.Add();
    Item->SetBytesProceed(50000);
    List.SetResourceSize(250000);
    List.InitStatistic();
    EXPECT_EQ(List.Speed(), 0);
    EXPECT_EQ(List.RemainingTime(), 0);  // no speed yet

    FakeClock::SetSeconds(2);
    List.UpdateProceed(Item, 150000);
    EXPECT_DOUBLE_EQ(List.Speed(), 50000);
    EXPECT_DOUBLE_EQ(List.ElapsedTime(), 2);
    EXPECT_DOUBLE_EQ(List.RemainingTime(), 2);

    // Between two data events nothing counts down.
    FakeClock::SetSeconds(5);
    EXPECT_DOUBLE_EQ(List.RemainingTime(), 2);
    EXPECT_DOUBLE_EQ(List.ElapsedTime(), 2);

    // An unknown size gives no remaining time.
    for (int64_t Size : {int64_t{0}, int64_t{-1}}) {
        List.SetResourceSize(Size);
        EXPECT_EQ(List.RemainingTime(), 0) << Size;
    }
    // More bytes than the size announced is not negative time.
    List.SetResourceSize(100000);
    EXPECT_EQ(List.RemainingTime(), 0);

    // Restarting the statistics takes the bytes on disk as the new base.
    List.InitStatistic();
    EXPECT_EQ(List.Speed(), 0);
    EXPECT_EQ(List.ElapsedTime(), 0);
    FakeClock::SetSeconds(9);
    List.UpdateProceed(Item, 170000);
    EXPECT_DOUBLE_EQ(List.Speed(), 5000);
    EXPECT_DOUBLE_EQ(List.ElapsedTime(), 4);
}

TEST_F(ResourceStateTest, StatisticsStayZeroWithoutAUsableClock) {
    TclResourceStateItem* Item = List.Add();
    List.SetResourceSize(1000);
    FakeClock::SetSeconds(1);
    List.InitStatistic();

    // No time has passed: no speed, but an elapsed time of 0 is a valid reading.
    List.UpdateProceed(Item, 100);
    EXPECT_EQ(List.Speed(), 0);
    EXPECT_EQ(List.ElapsedTime(), 0);

    FakeClock::SetSeconds(2);
    FakeClock::CounterWorks = false;
    List.UpdateProceed(Item, 200);
    EXPECT_EQ(List.Speed(), 0);
    EXPECT_EQ(List.ElapsedTime(), 0);

    // A frequency of 0 is not kept: it is read again on the next update.
    FakeClock::CounterWorks = true;
    FakeClock::Frequency = 0;
    SetResourceStateClock(
        [](int64_t* Value) {
            *Value = FakeClock::Now;
            return true;
        },
        [](int64_t* Value) {
            ++FakeClock::FrequencyReads;
            *Value = FakeClock::Frequency;
            return true;
        });
    FakeClock::FrequencyReads = 0;
    List.UpdateProceed(Item, 300);
    EXPECT_EQ(List.Speed(), 0);
    EXPECT_EQ(FakeClock::FrequencyReads, 1);
    FakeClock::Frequency = 1000;
    List.UpdateProceed(Item, 300);
    EXPECT_DOUBLE_EQ(List.Speed(), 300);  // 300 bytes in 1 s
    List.UpdateProceed(Item, 300);
    EXPECT_EQ(FakeClock::FrequencyReads, 2);  // kept once it was valid
}

TEST_F(ResourceStateTest, ClearingResetsTheStatistics) {
    AddItems({psSuccess, psFailed});
    List.Items(0)->SetBytesProceed(700);
    List.InitStatistic();
    FakeClock::SetSeconds(1);
    List.UpdateProceed(List.Items(1), 300);
    ASSERT_GT(List.Speed(), 0);
    Changes = 0;

    List.Clear();
    EXPECT_EQ(Changes, 1);
    EXPECT_EQ(List.Count(), 0);
    EXPECT_EQ(List.BytesProceed(), 0);
    EXPECT_EQ(List.Speed(), 0);
    EXPECT_EQ(List.ElapsedTime(), 0);
    EXPECT_EQ(List.LastStatus(), psUnknown);

    // The base of the speed is now 0: new bytes all count.
    List.Add();
    FakeClock::SetSeconds(3);
    List.UpdateProceed(List.Items(0), 400);
    EXPECT_DOUBLE_EQ(List.Speed(), 200);
}

TEST_F(ResourceStateTest, AssignCopiesAnotherList) {
    TclResourceStateList Source;
    Source.SetResourceSize(3000);
    const int64_t Values[][3] = {{0, 1000, 1000}, {1000, 1000, 400}, {2000, 1000, 0}};
    const TclProcessStatus Statuses[] = {psSuccess, psFailed, psProcess};
    for (int i = 0; i < 3; ++i) {
        TclResourceStateItem* Item = Source.Add();
        Item->SetResourcePos(Values[i][0]);
        Item->SetBytesToProceed(Values[i][1]);
        Item->SetBytesProceed(Values[i][2]);
        Item->SetStatus(Statuses[i]);
    }
    AddItems({psFailed});
    List.SetResourceSize(77);

    List.Assign(&Source);
    EXPECT_EQ(Changes, 1);
    EXPECT_EQ(List.ResourceSize(), 3000);
    ASSERT_EQ(List.Count(), 3);
    for (int i = 0; i < 3; ++i) {
        const TclResourceStateItem* Item = List.Items(i);
        EXPECT_NE(Item, Source.Items(i));
        EXPECT_EQ(Item->ResourceState(), &List);
        EXPECT_EQ(Item->ResourcePos(), Values[i][0]);
        EXPECT_EQ(Item->BytesToProceed(), Values[i][1]);
        EXPECT_EQ(Item->BytesProceed(), Values[i][2]);
        EXPECT_EQ(Item->Status(), Statuses[i]);
    }
    EXPECT_EQ(Source.Count(), 3);

    // The copied bytes were not received in this run, so they make no speed.
    FakeClock::SetSeconds(1);
    List.UpdateProceed(List.Items(2), 100);
    EXPECT_DOUBLE_EQ(List.Speed(), 100);

    // Assigning a list to itself keeps it.
    Changes = 0;
    List.Assign(&List);
    EXPECT_EQ(Changes, 1);
    EXPECT_EQ(List.ResourceSize(), 3000);
    ASSERT_EQ(List.Count(), 3);
    EXPECT_EQ(List.Items(1)->BytesProceed(), 400);
    EXPECT_EQ(List.Items(2)->BytesProceed(), 100);
}

TEST_F(ResourceStateTest, AssignRefusesOtherSources) {
    AddItems({psSuccess});
    List.SetResourceSize(500);
    List.Items(0)->SetBytesProceed(50);
    TForeign Foreign;
    TclResourceStateItem* Item = List.Items(0);
    TclResourceStateList Other;
    TclResourceStateItem* OtherItem = Other.Add();

    const struct {
        const char* Name;
        std::function<void()> Action;
        const char* Message;
    } Cases[] = {
        {"list from a foreign object", [&] { List.Assign(&Foreign); },
         "Cannot assign a TForeign to a TclResourceStateList"},
        {"list from nothing", [&] { List.Assign(nullptr); },
         "Cannot assign a nil to a TclResourceStateList"},
        {"list from an item", [&] { List.Assign(OtherItem); },
         "Cannot assign a TclResourceStateItem to a TclResourceStateList"},
        {"item from a foreign object", [&] { Item->Assign(&Foreign); },
         "Cannot assign a TForeign to a TclResourceStateItem"},
        {"item from a list", [&] { Item->Assign(&Other); },
         "Cannot assign a TclResourceStateList to a TclResourceStateItem"},
    };
    for (const auto& C : Cases) {
        SCOPED_TRACE(C.Name);
        try {
            C.Action();
            ADD_FAILURE() << "no error";
        } catch (const Exception& E) {
            EXPECT_EQ(E.Message(), C.Message);
        }
        EXPECT_EQ(Changes, 0);
        EXPECT_EQ(List.ResourceSize(), 500);
        ASSERT_EQ(List.Count(), 1);
        EXPECT_EQ(List.Items(0)->BytesProceed(), 50);
    }

    // Between items the copy works.
    OtherItem->SetResourcePos(9);
    OtherItem->SetStatus(psErrors);
    Item->Assign(OtherItem);
    EXPECT_EQ(Item->ResourcePos(), 9);
    EXPECT_EQ(Item->Status(), psErrors);
    EXPECT_EQ(Item->BytesProceed(), 0);
    EXPECT_EQ(Item->ResourceState(), &List);
}

TEST_F(ResourceStateTest, IndexOutsideTheListIsAnError) {
    AddItems({psUnknown, psUnknown});
    for (int Index : {-1, 2, 1000}) {
        EXPECT_THROW(List.Items(Index), Exception) << Index;
        EXPECT_THROW(List.Delete(Index), Exception) << Index;
    }
    EXPECT_EQ(List.Count(), 2);
    EXPECT_EQ(Changes, 0);
}

}  // namespace
