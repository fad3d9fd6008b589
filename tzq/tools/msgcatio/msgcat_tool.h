// The start-up both catalog tools share: the program name, the catalog home (HXC_HOME, else
// the product's default home), the default output handle with origin "Q-33" and module
// "HXCIN", the tool's run, its final message and the close.
#pragma once

constexpr int MSGCAT_CATEGORY = 1000;  // every message of the catalog tools
constexpr int MSGCAT_USAGE_STATUS = 15;

// The home used when HXC_HOME is not set.
const char* msgcat_default_home();

// Runs `run` between the open and the close of the default handle; `final_message` gets the
// run's status. With `ctype_locale` the character-type locale is set to the user's default
// first. The status becomes the exit status.
int msgcat_tool_main(int argc, char** argv, int (*run)(int argc, char** argv),
                     void (*final_message)(int status), bool ctype_locale);
