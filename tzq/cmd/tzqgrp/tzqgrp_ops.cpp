// The program's operation table.
#include "cmd/tzqgrp/tzqgrp.h"

const TzqgrpOperations tzqgrp_default_ops = {dep_grp, state_grp};
