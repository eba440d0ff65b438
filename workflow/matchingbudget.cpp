/*
 * Charges a search to both the rule and the job, or to neither.
 */
#include "workflow/matchingbudget.h"

bool MatchingBudget::charge(int rule, qint64 work)
{
    qint64& ruleSpent = rules_.at(std::size_t(rule));
    if (ruleSpent + work > ruleMatchingBudget || spent_ + work > jobMatchingBudget)
        return false;
    ruleSpent += work;
    spent_ += work;
    return true;
}
