// Constant folding of the normaliser: the arithmetic around each number is brought into
// postfix order, what is made of numbers alone is computed, what involves variables is written
// fully parenthesised, and the result replaces the expression when it is shorter.
#include <cstdio>
#include <string>
#include <vector>

#include "foundation/VlPerfMon.h"
#include "parsers/ScriptNormalizer.h"

namespace {

using Kind = ScriptTokenKind;
using VlPerformance::ScopeTimer;

ScopeTimer scope(const char* point) { return VlPerformance::VlPerfMon::GetInstance().StartScopeTimer(point); }

// An expression may reach this many tokens past its first one while tokens remain.
constexpr int64_t kRangeLimit = 1000;

// Only the order of the values matters: '*' and '/' rank above '+' and '-', so that "1+2*3"
// multiplies first.
int32_t precedenceOf(const std::string& op) {
  if (op.size() != 1) return 0;
  switch (op[0]) {
    case '+':
    case '-':
      return 3;
    case '*':
    case '/':
      return 4;
    default:
      return 0;
  }
}

bool isOneOf(Kind k, std::initializer_list<Kind> kinds) {
  for (Kind c : kinds) {
    if (k == c) return true;
  }
  return false;
}

// A number as the default decimal form of a double, bracketed when negative.
std::string formOf(const ScriptToken& operand) {
  // %g keeps up to six significant digits. The brackets keep a minus before a negative value apart
  // from its sign: "a - -3" is written "(a-(-3))", not "(a--3)".
  if (operand.kind != Kind::Number) return operand.text;
  char digits[64];
  std::snprintf(digits, sizeof digits, "%g", operand.number);
  return operand.number < 0 ? "(" + std::string(digits) + ")" : std::string(digits);
}

}  // namespace

// Works on the expression around the token at tokenIndex. With fewer than two numbers or three
// tokens nothing is folded. A failed fold can leave indices in the queue and the stack, so both
// are cleared here for the next one to start empty.
void ScriptNormalizer::numberStep(std::vector<ScriptToken>& tokens) {
  int32_t first = static_cast<int32_t>(tokenIndex);
  int32_t last = first;
  uint8_t callFlag = 0;
  if (!findExpressionRange(tokens, first, last, callFlag) || last < first) return;
  int numbers = 0;
  for (int32_t i = first; i <= last && numbers < 2; ++i) numbers += tokens[i].kind == Kind::Number;
  if (numbers >= 2 && last - first + 1 >= 3 && !foldExpression(tokens, first, last, callFlag)) {
    outputQueue.clear();
    operatorStack.clear();
  }
}

// Walks back from tokenIndex while each neighbour can belong to the same expression, then forward
// from tokenIndex under matching rules. first and last are inclusive. callFlag is set but not
// reset here, so the caller has to pass it in as 0.
bool ScriptNormalizer::findExpressionRange(const std::vector<ScriptToken>& tokens, int32_t& first, int32_t& last,
                                           uint8_t& callFlag) {
  ScopeTimer timer = scope("ScNorm_Block 1_Part 4_Func 1");
  const auto index = static_cast<int64_t>(tokenIndex);
  const auto count = static_cast<int64_t>(tokens.size());
  const bool tokensFollow = index + 1 < count;

  int64_t c = index;
  first = 0;
  while (c > 0) {
    // Once the start lies more than the limit behind, the forward search below fails at its
    // first step; stopping here gives the same answer without walking back any further.
    if (tokensFollow && index - c > kRangeLimit) return false;
    const Kind k = tokens[c].kind;
    const Kind p = tokens[c - 1].kind;
    if (k == Kind::VariableName || k == Kind::Number) {
      if (isOneOf(p, {Kind::UnarySign, Kind::ArithmeticOperator, Kind::OpenParen})) {
        --c;
        continue;
      }
      first = static_cast<int32_t>(c);
    } else if (k == Kind::UnarySign) {
      if (isOneOf(p, {Kind::ArithmeticOperator, Kind::OpenParen})) {
        --c;
        continue;
      }
      first = static_cast<int32_t>(c);
    } else if (k == Kind::ArithmeticOperator || k == Kind::CloseParen) {
      // A number is not accepted to the left of an operator: in "x=1+2" a walk from the 2 stops at
      // the '+' and starts the range at the 2 itself, while a walk from the 1 gets all of "1+2".
      if (isOneOf(p, {Kind::VariableName, Kind::CloseParen})) {
        --c;
        continue;
      }
      int64_t f = c + 1;
      while (f < count && isOneOf(tokens[f].kind, {Kind::ArithmeticOperator, Kind::CloseParen})) ++f;
      first = static_cast<int32_t>(f);
    } else {  // OpenParen
      if (isOneOf(p, {Kind::UnarySign, Kind::ArithmeticOperator, Kind::OpenParen})) {
        --c;
        continue;
      }
      first = static_cast<int32_t>(c);
      // A '(' after a name or keyword belongs to a call or statement, as in "go(1+2)", and must
      // not vanish with the folding.
      const ScriptToken& before = tokens[c - 1];
      if (before.isKeyword || isOneOf(before.kind, {Kind::MemberName, Kind::FunctionName, Kind::FunctionKeyword})) {
        callFlag = 1;
      }
    }
    break;
  }
  if (c == 0) first = 0;

  int64_t e = index;
  last = static_cast<int32_t>(e);
  while (e + 1 < count) {
    // Giving up here leaves a longer expression as written instead of folding a part of it.
    if (e - first > kRangeLimit) return false;
    const Kind k = tokens[e].kind;
    const Kind n = tokens[e + 1].kind;
    if (isOneOf(k, {Kind::VariableName, Kind::Number, Kind::CloseParen})) {
      if (isOneOf(n, {Kind::ArithmeticOperator, Kind::CloseParen})) {
        ++e;
        continue;
      }
      last = static_cast<int32_t>(e);
    } else {  // UnarySign, ArithmeticOperator, OpenParen
      if (isOneOf(n, {Kind::Number, Kind::VariableName, Kind::UnarySign, Kind::OpenParen})) {
        ++e;
        continue;
      }
      // The operator at e has no operand after it, so the range ends before it: in "1+2+[" last
      // goes back to the 2.
      int64_t l = e - 1;
      while (l > 0 && isOneOf(tokens[l].kind, {Kind::UnarySign, Kind::ArithmeticOperator, Kind::OpenParen})) --l;
      last = static_cast<int32_t>(l);
    }
    return true;
  }
  last = static_cast<int32_t>(e);
  return true;
}

bool ScriptNormalizer::foldExpression(std::vector<ScriptToken>& tokens, int32_t first, int32_t last, uint8_t callFlag) {
  ScopeTimer timer = scope("ScNorm_Block 1_Part 4_Func 2");
  for (int32_t i = first; i <= last; ++i) {
    if (!pushInfixToken(tokens, i, callFlag)) return false;
  }
  // The top goes out first, because it binds tighter than what lies below: for "1+2*3" the queue
  // holds 1 2 3, then '*' and '+' follow.
  while (!operatorStack.empty()) {
    const int32_t top = operatorStack.back();
    operatorStack.pop_back();
    const Kind kind = tokens[top].kind;
    if (kind == Kind::UnarySign || kind == Kind::ArithmeticOperator) outputQueue.push_back(top);
  }
  if (outputQueue.size() <= 2) {
    outputQueue.clear();
    return true;
  }
  size_t resultSize = 0;
  // The size is counted before anything is computed, so an expression that would not get shorter
  // costs no copies and keeps its tokens.
  if (!postfixResultSize(tokens, resultSize)) return false;
  { ScopeTimer evaluated = scope("ScNorm_Block 1_Part 4_Func 2_Part 1"); }
  const size_t rangeLength = static_cast<size_t>(last - first) + 1;
  if (resultSize < rangeLength) {
    std::vector<ScriptToken> result;
    result.reserve(resultSize);
    if (!evaluatePostfix(tokens, result)) return false;
    size_t i = static_cast<size_t>(first);
    // The queue refers to tokens by index, so they are overwritten only after the evaluation has
    // succeeded. The rest of the range is marked Removed, not erased, which keeps later indices
    // valid. For "2*(3+4)" one token with 14 takes the place of seven.
    for (ScriptToken& written : result) tokens[i++] = std::move(written);
    for (; i <= static_cast<size_t>(last); ++i) {
      ScriptToken& gone = tokens[i];
      gone.kind = Kind::Removed;
      gone.text.clear();
      gone.number = 0;
      gone.length = 0;
    }
    // Moves past the result and the removed tokens to the end of the range.
    tokenIndex = static_cast<uint64_t>(last);
  }
  outputQueue.clear();
  operatorStack.clear();
  return true;
}

// One step of the shunting-yard method: operands go straight to outputQueue, operators wait on
// operatorStack until one that binds no tighter arrives.
bool ScriptNormalizer::pushInfixToken(const std::vector<ScriptToken>& tokens, int32_t index, uint8_t callFlag) {
  ScopeTimer timer = scope("ScNorm_Block 1_Part 4_Func 2_Func 1");
  const ScriptToken& token = tokens[index];
  auto topKind = [&] { return tokens[operatorStack.back()].kind; };
  auto moveTopToOutput = [&] {
    outputQueue.push_back(operatorStack.back());
    operatorStack.pop_back();
  };
  switch (token.kind) {
    case Kind::VariableName:
    case Kind::Number:
      outputQueue.push_back(index);
      return true;
    case Kind::OpenParen:
      operatorStack.push_back(index);
      return true;
    case Kind::UnarySign:
      while (!operatorStack.empty() && topKind() == Kind::UnarySign) moveTopToOutput();
      operatorStack.push_back(index);
      return true;
    case Kind::ArithmeticOperator: {
      const int32_t precedence = precedenceOf(token.text);
      while (!operatorStack.empty()) {
        const ScriptToken& top = tokens[operatorStack.back()];
        if (top.kind == Kind::OpenParen) break;
        // Equal rank also moves out, which groups from the left: "8-3-2" becomes 8 3 - 2 - and
        // gives 3, not 7. A waiting sign moves out too, as it binds tighter than arithmetic.
        if (top.kind == Kind::ArithmeticOperator && precedenceOf(top.text) < precedence) break;
        moveTopToOutput();
      }
      operatorStack.push_back(index);
      return true;
    }
    case Kind::CloseParen:
      while (!operatorStack.empty() && topKind() != Kind::OpenParen) moveTopToOutput();
      // No '(' is waiting, so this ')' closes something that began before the range. It is kept:
      // "1+2)" becomes "3)".
      if (operatorStack.empty()) {
        outputQueue.push_back(index);
        return true;
      }
      if (callFlag && operatorStack.size() == 1) {  // a call keeps its parentheses
        // The '(' goes to the front because its contents are already in the queue: the "(1+2)" of
        // a call becomes ( 1 2 + ) and is written as ( 3 ).
        outputQueue.insert(outputQueue.begin(), operatorStack.back());
        outputQueue.push_back(index);
      }
      operatorStack.pop_back();
      return true;
    default:
      return false;
  }
}

// Walks the queue as evaluatePostfix does, counting operands instead of computing them.
bool ScriptNormalizer::postfixResultSize(const std::vector<ScriptToken>& tokens, size_t& size) const {
  // The checks and the write rule have to match evaluatePostfix, since foldExpression relies on
  // this count for the result to fit in the range.
  size_t operands = 0;
  size = 0;
  for (size_t q = 0; q < outputQueue.size(); ++q) {
    const ScriptToken& token = tokens[outputQueue[q]];
    switch (token.kind) {
      case Kind::OpenParen:
      case Kind::CloseParen:
        ++size;
        continue;
      case Kind::VariableName:
      case Kind::Number:
        ++operands;
        continue;
      case Kind::UnarySign:
        if (token.text == "-" && operands == 0) return false;
        break;
      case Kind::ArithmeticOperator:
        if (operands < 2) return false;
        --operands;
        break;
      default:
        return false;
    }
    // A value counts as written once its group is complete, at the end of the queue or directly
    // before a ')'.
    if (q + 1 == outputQueue.size() || tokens[outputQueue[q + 1]].kind == Kind::CloseParen) ++size;
  }
  return true;
}

bool ScriptNormalizer::evaluatePostfix(const std::vector<ScriptToken>& tokens, std::vector<ScriptToken>& result) const {
  ScopeTimer timer = scope("ScNorm_Block 1_Part 4_Func 2_Func 2");
  std::vector<ScriptToken> operands;
  // Before any operator has set it the current result prints as nothing.
  ScriptToken current;
  current.kind = Kind::Removed;
  for (size_t q = 0; q < outputQueue.size(); ++q) {
    const ScriptToken& token = tokens[outputQueue[q]];
    switch (token.kind) {
      case Kind::OpenParen:
      case Kind::CloseParen:
        result.push_back(token);
        continue;
      case Kind::VariableName:
      case Kind::Number:
        operands.push_back(token);
        continue;
      case Kind::UnarySign:
        if (token.text == "-") {
          if (operands.empty()) return false;
          ScriptToken x = std::move(operands.back());
          operands.pop_back();
          current.kind = x.kind;
          current.marker = x.marker;
          current.position = x.position;
          current.length = 0;
          // A number changes only its value; anything else gets a '-' before its text, so a
          // becomes "-a".
          if (x.kind == Kind::Number)
            current.number = -x.number;
          else
            current.text = "-" + x.text;
          operands.push_back(current);
        }
        break;
      case Kind::ArithmeticOperator: {
        if (operands.size() < 2) return false;
        // The right operand was pushed last and so comes off first; swapping the two would turn 8
        // - 3 into 3 - 8.
        ScriptToken right = std::move(operands.back());
        operands.pop_back();
        ScriptToken left = std::move(operands.back());
        operands.pop_back();
        current.marker = left.marker;
        current.position = left.position;
        if (left.kind == Kind::Number && right.kind == Kind::Number) {
          const char op = token.text.empty() ? '\0' : token.text[0];
          current.kind = Kind::Number;
          current.length = 0;
          current.number = op == '+'   ? left.number + right.number
                           : op == '-' ? left.number - right.number
                           : op == '*' ? left.number * right.number
                                       : left.number / right.number;
        } else {
          // A mixed result becomes one VariableName token, which later operators treat like a
          // plain variable. The parentheses keep its grouping: "(a+2)*3" ends as "((a+2)*3)", one
          // token instead of seven.
          current.kind = Kind::VariableName;
          current.text = "(" + formOf(left) + token.text + formOf(right) + ")";
          current.length = static_cast<int32_t>(current.text.size());
        }
        operands.push_back(current);
        break;
      }
      default:
        return false;
    }
    if (q + 1 == outputQueue.size() || tokens[outputQueue[q + 1]].kind == Kind::CloseParen) result.push_back(current);
  }
  return true;
}
