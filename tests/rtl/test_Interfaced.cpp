#include <gtest/gtest.h>

#include "rtl/Interfaced.h"

struct ITestFirst : public IUnknown {
    virtual int STDMETHODCALLTYPE First() = 0;
};
__CRT_UUID_DECL(ITestFirst, 0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x55)
struct ITestSecond : public IUnknown {
    virtual int STDMETHODCALLTYPE Second() = 0;
};
__CRT_UUID_DECL(ITestSecond, 0x11111111, 0x2222, 0x3333, 0x44, 0x44, 0x55, 0x55, 0x55, 0x55, 0x55, 0x66)

namespace {

bool g_destroyed = false;

class TTwoFaces : public rtl::TInterfaced<ITestFirst, ITestSecond> {
public:
    ~TTwoFaces() override { g_destroyed = true; }
    int STDMETHODCALLTYPE First() override { return 1; }
    int STDMETHODCALLTYPE Second() override { return 2; }
};

}  // namespace

TEST(Interfaced, QueryInterfaceByGuidAndReferenceCounting)
{
    g_destroyed = false;
    ITestFirst* first = new TTwoFaces;
    EXPECT_EQ(first->AddRef(), 1u);

    ITestSecond* second = nullptr;
    ASSERT_EQ(first->QueryInterface(__uuidof(ITestSecond), reinterpret_cast<void**>(&second)), S_OK);
    EXPECT_EQ(second->Second(), 2);

    // COM identity: IUnknown is the same pointer whichever interface is asked.
    IUnknown* unknown1 = nullptr;
    IUnknown* unknown2 = nullptr;
    ASSERT_EQ(first->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown1)), S_OK);
    ASSERT_EQ(second->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unknown2)), S_OK);
    EXPECT_EQ(unknown1, unknown2);

    void* none = reinterpret_cast<void*>(1);
    const GUID other = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(first->QueryInterface(other, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);

    EXPECT_EQ(unknown1->Release(), 3u);
    EXPECT_EQ(unknown2->Release(), 2u);
    EXPECT_EQ(second->Release(), 1u);
    EXPECT_FALSE(g_destroyed);
    EXPECT_EQ(first->Release(), 0u);
    EXPECT_TRUE(g_destroyed);
}
