// Scripts are hostile: any bytes must go through the lexer, the normaliser and the output
// without fault, within the token limit, and the output must stay below twice the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "parsers/ScriptEvaluator.h"
#include "parsers/ScriptNormalizer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptEvaluation evaluation;
  ScriptEvaluator evaluator;
  if (evaluator.run(data, size, "js", evaluation) != 1) abort();
  ScriptNormalizer normalizer;
  normalizer.normalize(evaluation, evaluation.variableNames, evaluation.functionNames);
  std::vector<uint8_t> output;
  if (normalizer.createNormalOutput(evaluation, size, output) && size > 0 && output.size() >= 2 * size) abort();
  return 0;
}
