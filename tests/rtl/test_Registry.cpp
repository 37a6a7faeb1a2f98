#include <gtest/gtest.h>

#include "rtl/Exceptions.h"
#include "rtl/Registry.h"
#include "rtl/StringList.h"

using namespace rtl;

namespace {

const char kTestKey[] = "Software\\LauncherTests\\Registry";

class RegistryTest : public ::testing::Test {
protected:
    void SetUp() override { TRegistry().DeleteKey(kTestKey); }
    void TearDown() override { TRegistry().DeleteKey("Software\\LauncherTests"); }
};

}  // namespace

TEST_F(RegistryTest, KeysAndStringValues)
{
    TRegistry reg;
    EXPECT_EQ(reg.RootKey(), HKEY_CURRENT_USER);
    EXPECT_FALSE(reg.KeyExists(kTestKey));
    EXPECT_FALSE(reg.OpenKey(kTestKey, false));
    ASSERT_TRUE(reg.OpenKey(kTestKey, true));
    EXPECT_EQ(reg.CurrentPath(), kTestKey);

    EXPECT_EQ(reg.ReadString("CMDLINE - 1"), "");  // missing: empty
    EXPECT_FALSE(reg.ValueExists("CMDLINE - 1"));
    reg.WriteString("CMDLINE - 2", "second");
    reg.WriteString("CMDLINE - 1", "C:\\doc one.kvd");
    reg.WriteString("", "default");
    EXPECT_TRUE(reg.ValueExists("CMDLINE - 1"));
    EXPECT_EQ(reg.ReadString("CMDLINE - 1"), "C:\\doc one.kvd");
    EXPECT_EQ(reg.ReadString(""), "default");

    TStringList names;
    names.SetSorted(true);
    reg.GetValueNames(names);
    ASSERT_EQ(names.Count(), 3);
    EXPECT_EQ(names[1], "CMDLINE - 1");
    EXPECT_TRUE(reg.DeleteValue("CMDLINE - 1"));
    EXPECT_FALSE(reg.DeleteValue("CMDLINE - 1"));

    const DWORD number = 5;
    RegSetValueExA(reg.CurrentKey(), "Number", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&number), sizeof number);
    try {
        reg.ReadString("Number");
        FAIL();
    } catch (const ERegistryException& e) {
        EXPECT_EQ(e.Message(), "Invalid data type for 'Number'");
    }

    // Relative to the open key, or absolute with a leading backslash.
    ASSERT_TRUE(reg.OpenKey("Sub\\Deeper", true));
    EXPECT_EQ(reg.CurrentPath(), std::string(kTestKey) + "\\Sub\\Deeper");
    ASSERT_TRUE(reg.OpenKey(std::string("\\") + kTestKey, false));
    EXPECT_EQ(reg.CurrentPath(), kTestKey);
    reg.GetKeyNames(names);
    EXPECT_EQ(names.Count(), 1);
    reg.CloseKey();
    EXPECT_THROW(reg.WriteString("x", "y"), ERegistryException);  // nothing open

    EXPECT_TRUE(reg.KeyExists(std::string(kTestKey) + "\\Sub\\Deeper"));
    EXPECT_TRUE(reg.DeleteKey(kTestKey));  // with its subkeys
    EXPECT_FALSE(reg.KeyExists(kTestKey));

    TRegistry readOnly;
    EXPECT_FALSE(readOnly.OpenKeyReadOnly(kTestKey));
    ASSERT_TRUE(readOnly.OpenKeyReadOnly("Software"));
    EXPECT_THROW(readOnly.WriteString("x", "y"), ERegistryException);
}
