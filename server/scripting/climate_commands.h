// The console tables Climate, Weather and Actions: readouts and testing hooks
// over the climate model, the weather service and the world's actions. They
// keep no state.
#pragma once

// The ten Climate functions, then the eight Weather ones; true only when
// every registration succeeded.
bool climate_commands_register(void);
// Actions.fire.
bool actions_commands_register(void);
