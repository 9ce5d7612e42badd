#include "hosts/scripted_host.h"
