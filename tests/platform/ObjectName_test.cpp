#include "plat/object_name.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "testsupport/test_env.h"

namespace {

class ObjectName : public dral_test::IsolatedTest {};

TEST_F(ObjectName, GlobalNameGetsNamespaceAndDots) {
  EXPECT_EQ(plat::PosixObjectName("Global\\DRAL_Driver"), "/" + env_.Namespace() + "Global.DRAL_Driver");
}

TEST_F(ObjectName, BlanksBecomeUnderscores) {
  EXPECT_EQ(plat::PosixObjectName("Global\\DRAL_Driver_Event Client15"),
            "/" + env_.Namespace() + "Global.DRAL_Driver_Event_Client15");
}

TEST_F(ObjectName, LocalNameCarriesTheUserId) {
  EXPECT_EQ(plat::PosixObjectName("Local\\DRAL_Driver"),
            "/" + env_.Namespace() + "Local." + std::to_string(getuid()) + ".DRAL_Driver");
}

// Without a prefix a name is the user's own, the object a "Local\" name gives.
TEST_F(ObjectName, BareNameIsTheLocalNameOfTheUser) {
  EXPECT_EQ(plat::PosixObjectName("Plain"), plat::PosixObjectName("Local\\Plain"));
  EXPECT_EQ(plat::PosixObjectName("Plain"),
            "/" + env_.Namespace() + "Local." + std::to_string(getuid()) + ".Plain");
}

TEST_F(ObjectName, SlashesCannotSplitTheName) {
  // The slash becomes a dot, so the result stays a single path component after the leading "/".
  EXPECT_EQ(plat::PosixObjectName("Global\\a/b"), "/" + env_.Namespace() + "Global.a.b");
}

TEST_F(ObjectName, WithoutNamespaceThereIsNoPrefix) {
  unsetenv("DRAL_IPC_NAMESPACE");
  // The name is computed with the variable unset, and the variable is restored before the check,
  // so a failing expectation cannot leave later tests without their namespace.
  const std::string name = plat::PosixObjectName("Global\\X Y");
  setenv("DRAL_IPC_NAMESPACE", env_.Namespace().c_str(), 1);
  EXPECT_EQ(name, "/Global.X_Y");
}

}  // namespace
