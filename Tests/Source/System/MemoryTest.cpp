#include "Corvenal/Memory.h"

#include <gtest/gtest.h>

#include <cstring>

using namespace Corvenal;

TEST(Memory, ZerofillAndFree)
{
    auto* p = static_cast<unsigned char*>(Memory::Allocate(16, Memory::k_zerofill));
    ASSERT_NE(p, nullptr);
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(p[i], 0);
    p = static_cast<unsigned char*>(Memory::Reallocate(p, 32));
    ASSERT_NE(p, nullptr);
    Memory::Free(p);
    Memory::Free(nullptr);
    cvnfree(nullptr);
    EXPECT_EQ(cvnvalloc(64), nullptr);
}

TEST(Memory, CoreStringUsesCoreAllocator)
{
    Corvenal::string s(100, 'x');
    s += "tail";
    EXPECT_EQ(s.size(), 104u);
    char* d = cvnstrdup(s.c_str(), __FILE__, __LINE__);
    EXPECT_STREQ(d, s.c_str());
    cvnfree(d);
}
