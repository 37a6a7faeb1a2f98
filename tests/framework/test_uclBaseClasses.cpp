/*
 * Checks the framework base types. TzrObject answers QueryInterface without real reference
 * counting. EzrException fills its fields from three constructor forms and derives from
 * rtl::Exception. The two parameter checks throw different exception classes with the same
 * message.
 */
#include <gtest/gtest.h>

#include "framework/uclBaseClasses.h"

TEST(zrObject, InterfaceWithoutReferenceCounting)
{
    auto* object = new TzrObject;
    IzrObject* intf = object;
    // The interface's GUID as the framework publishes it.
    const GUID iid = {0x2BBC2022, 0xE581, 0x402E, {0xB1, 0x10, 0xB6, 0xFF, 0x93, 0x3D, 0x74, 0xD8}};
    void* found = nullptr;
    ASSERT_EQ(intf->QueryInterface(iid, &found), S_OK);
    EXPECT_EQ(found, static_cast<void*>(intf));
    ASSERT_EQ(intf->QueryInterface(IID_IUnknown, &found), S_OK);
    const GUID other = {0x1, 0x2, 0x3, {4, 5, 6, 7, 8, 9, 10, 11}};
    EXPECT_EQ(intf->QueryInterface(other, &found), static_cast<HRESULT>(0x80004002));

    // AddRef and Release both return 1 whatever the count. Release therefore never frees the
    // object, and the test must delete it itself.
    EXPECT_EQ(intf->AddRef(), 1u);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(intf->Release(), 1u);
    // Releasing the last reference left the object alive: it still answers.
    intf->EmptyHook0(nullptr, nullptr, nullptr);
    EXPECT_EQ(intf->QueryInterface(iid, &found), S_OK);
    delete object;
}

TEST(zrException, ConstructorsAndFields)
{
    const EzrException plain("plain");
    EXPECT_EQ(plain.Message(), "plain");
    EXPECT_EQ(plain.Code(), 0);
    EXPECT_EQ(plain.Detail(), "");
    EXPECT_FALSE(plain.Flag());
    EXPECT_FALSE(plain.EmptyBoolHook());

    const EzrException coded("coded", 2005);
    EXPECT_EQ(coded.Code(), 2005);
    // In the three-argument form, the boolean sets Flag and the string sets Detail. The code stays
    // 0.
    const EzrException detailed("detailed", true, "more");
    EXPECT_TRUE(detailed.Flag());
    EXPECT_EQ(detailed.Detail(), "more");

    try {
        throw EzrException("x", 7);
    } catch (const rtl::Exception& e) {  // caught as the standard exception
        EXPECT_STREQ(e.ClassName(), "EzrException");
    }
}

TEST(zrParameterChecks, NilObjectAndBlankString)
{
    int owner = 0;
    EXPECT_NO_THROW(ZR_ASSERT_PARAM(&owner, "Owner", "Model_Files\\uclUpdate"));
    const int* none = nullptr;
    try {
        // A null pointer throws EAssertionFailed that carries the p_-prefixed name, the unit text
        // and a source line above zero.
        ZR_ASSERT_PARAM(none, "Owner", "Model_Files\\uclUpdate");
        FAIL();
    } catch (const rtl::EAssertionFailed& e) {
        EXPECT_EQ(e.Text(), "Parameter p_Owner found nil.");
        EXPECT_EQ(e.Unit(), "Model_Files\\uclUpdate");
        EXPECT_GT(e.Line(), 0);
    }

    // Padding is accepted as long as a non-blank character remains. A string of spaces and tabs is
    // treated as missing.
    EXPECT_NO_THROW(zrCheckStringParam(" x ", "AppCode"));
    try {
        zrCheckStringParam(" \t", "AppCode");
        FAIL();
    } catch (const rtl::Exception& e) {
        EXPECT_STREQ(e.ClassName(), "Exception");
        EXPECT_EQ(e.Message(), "Parameter p_AppCode found nil.");
    }
}
