#include "hosts/process.h"
