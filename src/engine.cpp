// The application, loaded by `parlavo` when it runs without a client form.
#include "app/run.h"

extern "C" __attribute__((visibility("default"))) int parlavo_engine_run() { return app::run(); }
