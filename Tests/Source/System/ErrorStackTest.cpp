/*
 * Checks chains of error records: adding, printing as text, searching, freeing, and the switch
 * that turns recording off. The caller holds one pointer to the newest record, and that address
 * stays the same while older contents move down the next links. Only the sixteen newest records
 * are kept, but depth goes on counting. Each chain is freed once, through its top record.
 */
#include "Corvenal/ErrorStack.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

using namespace Corvenal::Debug;

TEST(ErrorStack, PushKeepsTopAddressAndSixteenRecords)
{
    ErrorStackRecord* top = AddErrorToStack(nullptr, 100, "first", 1);
    ASSERT_NE(top, nullptr);
    EXPECT_EQ(top->depth, 0);
    EXPECT_STREQ(ErrorStackAsText(top), "[0] err=100 text=first\n");
    for (int i = 1; i < 20; ++i)
        EXPECT_EQ(top->AddErrorToStack(100 + i, ("e" + std::to_string(i)).c_str(), i % 2 ? 4 : 20), top);

    // Twenty records with depths 0 to 19 were added and sixteen are kept, so the walk runs from
    // depth 19 down to 4.
    int count = 0, depth = 19;
    for (ErrorStackRecord* r = top; r; r = r->next, --depth, ++count) {
        EXPECT_EQ(r->depth, depth);
        EXPECT_EQ(r->code, 100 + depth);
        EXPECT_EQ(r->text, "e" + std::to_string(depth));
    }
    EXPECT_EQ(count, 16);
    EXPECT_EQ(std::string(ErrorStackAsText(top)).rfind("[19] err=119 text=e19\n[18] err=118 text=e18\n", 0), 0u);

    // Finders: each matching record, newest first.
    std::vector<ErrorStackRecord*> found;
    EXPECT_TRUE(top->FindCategory(20, found));
    // Even i got category 20, so among the kept depths 4 to 19 the matches are 4, 6, 8 and so on
    // up to 18, eight in all.
    ASSERT_EQ(found.size(), 8u);
    EXPECT_EQ(found.front()->depth, 18);
    EXPECT_EQ(found.back()->depth, 4);
    EXPECT_TRUE(top->FindCode(110));
    EXPECT_FALSE(top->FindCode(100)); // dropped with the oldest records
    EXPECT_TRUE(top->FindCategoryCode(4, 119));
    EXPECT_FALSE(top->FindCategoryCode(4, 118)); // right code, other category
    EXPECT_FALSE(top->FindCategoryCode(20, 1));
    int calls = 0;
    EXPECT_TRUE(top->FindCode(
        105, [](ErrorStackRecord* r, void* arg) { return ++*static_cast<int*>(arg), r->code == 105; }, &calls));
    EXPECT_EQ(calls, 1);
    FreeErrorStack(top);
}

TEST(ErrorStack, TextsSwitchAndCap)
{
    ErrorStackRecord* top = AddErrorToStack(nullptr, 7, "", 1);
    EXPECT_STREQ(top->text, "");
    EXPECT_STREQ(top->message, "[0] err=7 text=\n");
    top->AddErrorToStack(8, nullptr, 1); // a null text counts as empty
    EXPECT_STREQ(top->text, "");
    EXPECT_STREQ(ErrorStackAsText(nullptr), "");

    EnableErrorStack(false);
    // While the switch is off the call returns null and not the given top, so assigning the result
    // would lose the chain, which itself stays as it was.
    EXPECT_EQ(AddErrorToStack(top, 9, "off", 1), nullptr);
    EXPECT_EQ(top->code, 8);
    EnableErrorStack(true);

    // Long texts: the history is cut at 4095 characters, the record's own text is whole.
    std::string big(3000, 'x');
    for (int i = 0; i < 5; ++i)
        top->AddErrorToStack(i, big.c_str(), 22);
    EXPECT_EQ(std::strlen(ErrorStackAsText(top)), 4095u);
    EXPECT_EQ(std::strlen(top->text), 3000u);
    FreeErrorStack(top);
    FreeErrorStack(nullptr);
}

TEST(ErrorStack, ChainsOfSeveralThreads)
{
    // Each thread owns its chain. The first add needs the free function because there is no record
    // yet to call.
    auto work = [] {
        ErrorStackRecord* top = nullptr;
        for (int i = 0; i < 200; ++i)
            top = top ? top->AddErrorToStack(i, "t", 1) : AddErrorToStack(nullptr, i, "t", 1);
        EXPECT_EQ(top->depth, 199);
        FreeErrorStack(top);
    };
    std::thread a(work), b(work);
    a.join();
    b.join();
}
