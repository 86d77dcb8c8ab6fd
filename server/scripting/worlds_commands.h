// The console's view of the local worlds and of the open world's dimensions:
// the table Worlds, WorldObject and DimensionObject. Every world operation
// takes the world edit lock for its own call; cell edits go on the world's
// high-priority queue and land on the next tick.
#pragma once

// Documents the object types and registers Worlds.*; true when the two type
// documentations and the five registrations succeeded.
bool worlds_commands_register(void);
