#include "support/checks.h"
