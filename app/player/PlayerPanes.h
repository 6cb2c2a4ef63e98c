// The panes the program's main window is made of: the player's own where they exist, the shell's
// placeholders for the rest.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "shell/Panes.h"

class QObject;

const PaneFactory& PlayerPanes();

// The program run by another program beside a guest of its own (a benchmark's or an end-to-end test's
// driver), as the program's main runs it: the start-up steps before the QApplication, the application,
// `folder` with the arguments Qt has left (it gives the program folder whose libraries, texts and styles
// the run takes; what the program writes beside itself goes to the user's data folder), then the run with
// the panes above. The run's exit code.
int RunProgramWithGuest(int argc, char* argv[], const std::function<std::string(int argc, char** argv)>& folder,
                        const std::function<std::unique_ptr<QObject>()>& guest);
