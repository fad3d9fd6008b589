// The command that runs the product's action script "tzqaction.pl" for a parent group whose
// child recovered, and the start of that command. The command is an argument vector, never a
// shell line: each value is one word whatever it holds, "-file" comes last (alone when no
// script is set). The Windows form hands the user's password to the script as the value of
// "-pwd", the one way that script takes it; the text that is logged leaves that value out, so
// no log line, debug line or first-failure record carries it.
#pragma once

#include <string>
#include <vector>

class ServiceGroup;

namespace child_action {

// The Unix form runs the script itself; the Windows form runs it with the managed host's
// perl and adds the user's password and domain.
enum class Form { UNIX, WINDOWS };
// The form of this build; tests of the other form's whole path put it in (returns the one
// before).
Form platform_form();
Form set_platform_form(Form form);
// Where the Windows form looks for the script when the product's home has none.
constexpr const char* kWindowsDefaultScript = "\\Program Files\\TALIVEN\\QLNStzq\\bin\\tzqaction.pl";

struct Command {
  // The program, then its words.
  std::vector<std::string> argv;
  // The program and the words joined by single blanks, the value of "-pwd" left out: what
  // is logged.
  std::string shown;
};

// The script's command for `parent`, whose child `child` recovered under a dependency of type
// `dep_type`, in the given form.
Command make_command(Form form, const ServiceGroup& parent, const ServiceGroup& child,
                     const char* dep_type);

// Starts a command in the background, detached, through the installed start: 1 when it was
// started, else 0.
int start(const Command& command);
using Starter = int (*)(const Command& command);
// Installs another start (null: the process start); returns the one installed before.
Starter set_starter(Starter starter);

}  // namespace child_action
