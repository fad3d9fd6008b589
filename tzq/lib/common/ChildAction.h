// The command that runs the product's action script "tzqaction.pl" for a parent group whose
// child recovered, and the start of that command. The command is an argument vector, never a
// shell line: each value is one word whatever it holds, "-file" comes last (alone when no
// script is set). A password never goes on the vector nor into a log line: the form that
// passes one gives "-pwd" "-" and the password once on the script's standard input.
#pragma once

#include <string>
#include <vector>

class ServiceGroup;

namespace child_action {

// The Unix form runs the script itself; the Windows form runs it with the managed host's
// perl and adds the user's password and domain.
enum class Form { UNIX, WINDOWS };

struct Command {
  // The program, then its words.
  std::vector<std::string> argv;
  // Written once to the script's standard input; empty when nothing is.
  std::string input;
  // The program and the words joined by single blanks, the password left out: what is
  // logged.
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
