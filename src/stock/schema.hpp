#pragma once
// The shop database's schema, created step by step in a fixed order when the store opens. Every
// statement is CREATE ... IF NOT EXISTS, so running it on an existing database changes nothing
// but adding what an older file lacks.

namespace kuv::db {
class Connection;
}

namespace kuv {

void create_shop_schema(db::Connection& conn);

// The steps owned by the other subsystems, called by create_shop_schema.
void init_pos_schema(db::Connection& conn);       // tickets, parked
void init_expenses_schema(db::Connection& conn);  // expenses and the date indexes
void init_accounts_schema(db::Connection& conn);  // cashiers, account_events
void init_commerce_schema(db::Connection& conn);  // contacts, refunds, repayments
void init_tills_schema(db::Connection& conn);     // tills, discarded baskets, history triggers

}  // namespace kuv
