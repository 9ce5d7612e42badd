#include "hosts/netns.h"
