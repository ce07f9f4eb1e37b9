#include "client/demo_client.h"
