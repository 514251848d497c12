#include "dsl/dsl_expr.hpp"

namespace kelm::dsl {

void DslExprDelete::operator()(DslExpr* root) const noexcept {
    // Children are detached before their parent is deleted, so no destructor
    // below reaches another node.
    std::vector<DslExpr*> pending{root};
    while (!pending.empty()) {
        DslExpr* e = pending.back();
        pending.pop_back();
        const auto detach = [&pending](DslExprPtr& child) {
            if (child) pending.push_back(child.release());
        };
        if (auto* b = std::get_if<DslBinary>(&e->node)) {
            detach(b->left);
            detach(b->right);
        } else if (auto* n = std::get_if<DslNot>(&e->node)) {
            detach(n->operand);
        } else if (auto* g = std::get_if<DslNeg>(&e->node)) {
            detach(g->operand);
        }
        delete e;
    }
}

DslExprPtr make_dsl_expr(DslExpr e) { return DslExprPtr(new DslExpr(std::move(e))); }

}  // namespace kelm::dsl
