// A core file reaching up into the server: the layer check must refuse it.
#include "backend/core/planted.h"
#include "backend/server/routes.h"
