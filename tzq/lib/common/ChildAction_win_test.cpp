// The child action's Windows form started for real under wine: the managed host's "perl.exe"
// (a copy of the platform tests' child program, which records the words it was started with)
// runs the script of the product's home with every word as one argument, whatever blanks and
// quotes the group names and the password hold. The package folder comes from a private copy
// of the machine key; the run is waited for through the event the stand-in sets.
#include "lib/common/ChildAction.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/common/ModelTesting.h"
#include "lib/common/ServiceGroup.h"
#include "lib/platform/windows/WinTesting.h"

namespace {

using Words = std::vector<std::string>;

// The child program as a Windows path (the build names it in Unix form, which is Z: here).
std::string child_program() {
  std::string p = "Z:" + std::string(HXC_WIN_CHILD);
  for (char& c : p)
    if (c == '/') c = '\\';
  return p;
}

// JSON text of `s` (quotes and backslashes escaped).
std::string json(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

TEST(ChildActionWindows, GroupNamesWithBlanksAndQuotesReachTheScriptAsOneArgumentEach) {
  wintest::TempDir dir;
  wintest::PrivateMachineKey machine;
  wintest::EnvGuard env;
  const std::string package = dir.file("fxqh package"), home = dir.file("tzq home");
  const std::string perl = package + "\\bin\\perl.exe", script = home + "\\bin\\tzqaction.pl";
  for (const std::string& d : {package, home}) {
    CreateDirectoryA(d.c_str(), nullptr);
    CreateDirectoryA((d + "\\bin").c_str(), nullptr);
  }
  ASSERT_TRUE(machine.ok());
  ASSERT_TRUE(CopyFileA(child_program().c_str(), perl.c_str(), TRUE));
  ASSERT_TRUE(machine.set("SOFTWARE\\Korvane\\FXQH", "InstallDir", package.c_str()));
  wintest::write_file(script, "# action script\n");
  const std::string event = "qlns-childaction-test-" + std::to_string(GetCurrentProcessId());
  HANDLE done = CreateEventA(nullptr, FALSE, FALSE, event.c_str());
  ASSERT_NE(done, nullptr);
  env.set("TZQ_HOME", home.c_str());
  env.set("HXC_WINTEST_RECORD", dir.file("record").c_str());
  env.set("HXC_WINTEST_DONE", event.c_str());

  const std::string parent = "web \"front\" tier", kid = "app's \"db\" & co\\";
  const std::string password = "pw with \"quotes\" and blanks\\";
  model_testing::BusinessModelScope business{"", "A"};
  business.snapshot(
      R"({"Clusters": [{"ClusterUUID": "0e3b8bea-0000-4000-8000-16b16990d056", "Name": "A"},
                       {"ClusterUUID": "0872ef21-0000-4000-8000-54ff228843c0", "Name": "B"}],
          "ServiceGroups": [{"GroupName": )" + json(parent) + R"(, "ClusterName": "A",
                             "ChildAction": ["ChildRecoveryAction"], "ChildActionUser": "u",
                             "ChildActionPassword": )" + json(password) + R"(,
                             "ChildActionUserDomain": "dom ain", "ChildRecoveryScript": "f g"},
                            {"GroupName": )" + json(kid) + R"(, "ClusterName": "B"}],
          "Dependencies": []})");
  ServiceGroup* web = ServiceGroup::find(("A:" + parent).c_str());
  ServiceGroup* app = ServiceGroup::find(("B:" + kid).c_str());
  ASSERT_NE(web, nullptr);
  ASSERT_NE(app, nullptr);

  const child_action::Command c =
      child_action::make_command(child_action::Form::WINDOWS, *web, *app, "soft");
  const Words want{perl,  script,         "-recovery", "-parent", "A:" + parent, "-child",
                   "B:" + kid, "-dep", "soft",  "-user",  "u", "-pwd", password, "-domain",
                   "dom ain", "-file", "f g"};
  EXPECT_EQ(c.argv, want);
  ASSERT_EQ(child_action::start(c), 1);
  ASSERT_EQ(WaitForSingleObject(done, 60000), WAIT_OBJECT_0);
  CloseHandle(done);
  std::string got;
  for (const std::string& w : want) got += w + '\0';
  EXPECT_EQ(wintest::read_file(dir.file("record")), got + "\n");
}

}  // namespace
