#pragma once

#include "heuristics/ByteNetModel.h"
#include "heuristics/DocModel.h"
#include "heuristics/PdfModel.h"
#include "heuristics/PeModel.h"
#include "heuristics/ScriptModel.h"
#include "parsers/VbaStream.h"
#include "scanner/core/ModelVerdict.h"

// The heuristic models of the signature units (daemon/heuristics/).
