#include "runner/script.h"
