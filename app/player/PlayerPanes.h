// The panes the program's main window is made of: the player's own where they exist, the shell's
// placeholders for the rest.
#pragma once

#include "shell/Panes.h"

const PaneFactory& PlayerPanes();
