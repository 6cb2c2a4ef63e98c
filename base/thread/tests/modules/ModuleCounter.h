#pragma once

// A count kept by a base unit: each module that links the unit has its own.
int BumpModuleCounter();
