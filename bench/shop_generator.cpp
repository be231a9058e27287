/*
 * Makes an invented shop in memory from a shape and a seed, then inserts it into a new database in
 * one transaction. Cashiers, contacts and products come first; the shop's events are then planned
 * as timestamped slots, sorted, and played in time order, so that stock, costs, debts and till
 * cash evolve as they would in real use. One random generator feeds it all, so adding, removing or
 * moving a draw changes what is made after it. Ids in memory are vector positions plus one, which
 * is why rows must be written in vector order into empty tables.
 */
#include "shop_generator.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "stock/db.hpp"
#include "stock/password.hpp"
#include "stock/router.hpp"
#include "stock/store.hpp"
#include "stock_pos/pos.hpp"

namespace kuv::bench {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::int64_t kDay = 86'400;
constexpr std::int64_t kOpening = 7 * 3'600 + 1'800;   // 07:30
constexpr std::int64_t kClosing = 20 * 3'600 + 1'800;  // 20:30

// splitmix64: small, fast, and the same sequence on every platform and standard library, which
// std::uniform_int_distribution does not promise.
class Rng {
 public:
  // The same seed restarts the same sequence of numbers.
  explicit Rng(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    // Unsigned arithmetic wraps by definition, so the overflow in the addition and the
    // multiplications is intended.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  // Uniform in [lo, hi]; the modulo bias is far below anything a benchmark could notice.
  std::int64_t between(std::int64_t lo, std::int64_t hi) {
    // Needs lo <= hi. Both ends can come out: between(10, 400) takes the remainder by 391 and adds
    // 10.
    return lo + static_cast<std::int64_t>(next() % static_cast<std::uint64_t>(hi - lo + 1));
  }
  // The draw runs from 0 to 99, so 0 never succeeds and 100 always does. A number is consumed in
  // both cases, which keeps the later draws in step.
  bool chance(int percent) { return between(0, 99) < percent; }
  // The top 53 bits fill a double's mantissa exactly. The result can be 0 but never reaches 1, so
  // multiplying it by a size stays below that size, rounding aside.
  double unit() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }
  // The vector must not be empty, since between would then be given an upper end of -1. The result
  // refers to the element inside the vector.
  template <typename T>
  const T& pick(const std::vector<T>& items) {
    return items[static_cast<std::size_t>(between(0, static_cast<std::int64_t>(items.size()) - 1))];
  }
  // A request id as the page makes them.
  std::string uuid() {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    // i counts hex digits, not characters, so the dashes fall after 8, 12, 16 and 20 digits and
    // give the 8-4-4-4-12 layout.
    for (int i = 0; i < 32; ++i) {
      if (i == 8 || i == 12 || i == 16 || i == 20) out += '-';
      out += kHex[next() & 15];
    }
    // Index 14 is the first digit of the third group, where a UUID carries its version; 4 means
    // randomly generated.
    out[14] = '4';
    return out;
  }
  std::string hex64() {
    static const char* const kHex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 64; ++i) out += kHex[next() & 15];
    return out;
  }

 private:
  std::uint64_t state_;
};

// The templates from which make_products puts a product together. The three lists must not be
// empty, as pick draws from them, and both costs must be positive, because the cost is drawn on a
// logarithmic scale between them.
struct Category {
  const char* name;
  const char* prefix;
  std::vector<std::string> nouns;
  std::vector<std::string> units;
  std::vector<std::string> sizes;
  std::int64_t min_cost;
  std::int64_t max_cost;
};

// The table is built on the first call and shared afterwards. Products choose a category by
// position, so inserting or reordering entries changes the products that a given seed produces.
const std::vector<Category>& categories() {
  static const std::vector<Category> kCategories = {
      {"Alimentation",
       "ALI",
       {"Riz parfumé", "Huile d’arachide", "Sucre en poudre", "Farine de blé", "Lait concentré",
        "Pâtes spaghetti", "Sardines à l’huile", "Concentré de tomate", "Café moulu", "Thé vert",
        "Sel iodé", "Bouillon cube", "Mayonnaise", "Biscuits secs", "Lait en poudre", "Attiéké",
        "Semoule de maïs", "Haricots secs"},
       {"sachet", "kg", "boîte", "paquet"},
       {"250 g", "500 g", "1 kg", "5 kg", "25 kg", "400 g", "x 24"},
       100,
       25'000},
      {"Boissons",
       "BOI",
       {"Eau minérale", "Jus d’orange", "Soda cola", "Limonade", "Jus de bissap",
        "Boisson énergisante", "Sirop de menthe", "Jus d’ananas", "Jus de gingembre"},
       {"bouteille", "canette", "carton", "pack"},
       {"33 cl", "50 cl", "1 L", "1,5 L", "5 L", "x 6", "x 12"},
       150,
       12'000},
      {"Hygiène",
       "HYG",
       {"Savon de toilette", "Dentifrice", "Brosse à dents", "Shampooing", "Déodorant",
        "Papier toilette", "Coton-tiges", "Gel douche", "Rasoir jetable"},
       {"pièce", "paquet", "flacon", "tube"},
       {"75 ml", "100 ml", "250 ml", "lot de 3", "x 4", "x 12", "400 ml"},
       100,
       6'000},
      {"Entretien",
       "ENT",
       {"Eau de Javel", "Lessive en poudre", "Liquide vaisselle", "Éponge", "Balai", "Serpillière",
        "Désodorisant", "Insecticide", "Savon en barre"},
       {"pièce", "bidon", "sachet", "flacon"},
       {"500 ml", "1 L", "5 L", "1 kg", "3 kg", "lot de 5"},
       150,
       9'000},
      {"Quincaillerie",
       "QUI",
       {"Ampoule LED", "Rallonge électrique", "Cadenas", "Tournevis", "Ruban adhésif",
        "Piles alcalines", "Clous", "Lampe torche", "Fil de fer", "Marteau"},
       {"pièce", "boîte", "lot", "mètre"},
       {"9 W", "12 W", "3 m", "5 m", "AA x 4", "AAA x 4", "40 mm", "petit", "grand"},
       200,
       30'000},
      {"Papeterie",
       "PAP",
       {"Cahier", "Stylo bille", "Crayon à papier", "Gomme", "Règle", "Classeur", "Ramette papier",
        "Enveloppes", "Ardoise", "Craie"},
       {"pièce", "paquet", "boîte", "ramette"},
       {"100 pages", "200 pages", "bleu", "rouge", "noir", "30 cm", "A4", "x 10"},
       50,
       5'000},
      {"Cosmétiques",
       "COS",
       {"Crème hydratante", "Beurre de karité", "Huile de coco", "Vernis à ongles", "Lait corporel",
        "Pommade capillaire", "Parfum", "Mèches"},
       {"pot", "flacon", "pièce", "tube"},
       {"50 ml", "100 ml", "250 ml", "500 ml", "naturel", "parfumé"},
       300,
       20'000},
      {"Bébé",
       "BEB",
       {"Couches", "Lingettes", "Biberon", "Lait infantile", "Talc", "Tétine", "Bavoir"},
       {"paquet", "pièce", "boîte"},
       {"taille 2", "taille 3", "taille 4", "x 64", "400 g", "250 ml"},
       300,
       15'000},
      {"Cuisine",
       "CUI",
       {"Casserole", "Poêle", "Assiette", "Verre", "Couteau", "Thermos", "Seau", "Bassine",
        "Marmite", "Louche"},
       {"pièce", "lot"},
       {"20 cm", "24 cm", "28 cm", "lot de 6", "10 L", "1 L", "émaillé", "inox"},
       250,
       25'000},
      {"Textile",
       "TEX",
       {"T-shirt", "Pagne", "Chaussettes", "Casquette", "Serviette de bain", "Drap", "Tongs",
        "Foulard"},
       {"pièce", "paire", "lot"},
       {"taille S", "taille M", "taille L", "taille XL", "6 yards", "coton", "2 places"},
       500,
       20'000},
      {"Électronique",
       "ELE",
       {"Chargeur USB", "Écouteurs", "Câble USB-C", "Carte mémoire", "Multiprise", "Radio",
        "Batterie externe", "Lampe solaire"},
       {"pièce"},
       {"1 m", "2 m", "16 Go", "32 Go", "64 Go", "10 000 mAh", "4 prises"},
       500,
       30'000},
      {"Divers",
       "DIV",
       {"Allumettes", "Bougies", "Briquet", "Sac plastique", "Parapluie", "Charbon", "Pile bouton",
        "Encens"},
       {"pièce", "paquet", "sac", "boîte"},
       {"x 10", "x 50", "5 kg", "petit", "grand", "lot de 3"},
       25,
       8'000},
  };
  return kCategories;
}

const std::vector<std::string> kBrands = {
    "Kora",    "Sahel",   "Baobab", "Lagune", "Savane", "Comoé",   "Étoile",    "Soleil",
    "Palmier", "Horizon", "Néré",   "Cauris", "Akwaba", "Lumière", "Harmattan", "Sénou"};
const std::vector<std::string> kVariants = {"rouge",   "bleu",   "vert",  "nature", "citron",
                                            "vanille", "menthe", "blanc", "noir",   "mangue"};
const std::vector<std::string> kFirstNames = {
    "Aminata",    "Moussa",  "Fatou",    "Ibrahim", "Mariam",  "Koffi",    "Aïcha",   "Yao",
    "Adjoua",     "Seydou",  "Kadiatou", "Mamadou", "Awa",     "Oumar",    "Rokia",   "Souleymane",
    "Nafissatou", "Kouadio", "Bintou",   "Issa",    "Hawa",    "Boubacar", "Djénéba", "Lassina",
    "Salimata",   "Éric",    "Chantal",  "Hervé",   "Josiane", "Amadou"};
const std::vector<std::string> kLastNames = {
    "Traoré",  "Diallo",    "Koné",  "Ouattara", "Coulibaly", "Sangaré", "Bamba",
    "Kouassi", "N’Guessan", "Touré", "Cissé",    "Konaté",    "Doumbia", "Yéo",
    "Diarra",  "Sidibé",    "Keïta", "Kaboré",   "Ouédraogo", "Sanogo"};
const std::vector<std::string> kSuppliers = {
    "Grossiste du Plateau",  "Dépôt Adjamé",
    "Import Sahel",          "Centrale d’achat Treichville",
    "Distribution Baobab",   "Marché de gros Yopougon",
    "Société Lagune Négoce", "Établissements Koné & Fils",
    "Comptoir de l’Ouest",   "Entrepôt Zone 4"};

// move() draws an index from 0 to 3 here, so the range there must follow the length of this array.
// The last kind takes a supplier as its reason; the others take one of kOutReasons.
const char* const kOutKinds[] = {"Perte", "Casse", "Sortie", "Retour fournisseur"};
const std::vector<std::string> kOutReasons = {"Produit périmé",      "Emballage abîmé",
                                              "Utilisation interne", "Don",
                                              "Vol constaté",        "Erreur de livraison"};
const std::vector<std::string> kInReasons = {"Réassort", "Transfert depuis le dépôt",
                                             "Retour de prêt", "Correction de saisie"};
const std::vector<std::string> kRefundReasons = {"Article défectueux", "Erreur de caisse",
                                                 "Client insatisfait", "Date dépassée"};

// The live state of a product while the slots are played: qty, rev and cost change, and the
// products table receives their final values. The product with a given id sits at index id - 1, so
// products_ must keep its order.
struct Product {
  std::int64_t id;
  std::string sku, name, category, unit;
  std::int64_t cost, price, threshold, qty, rev;
  std::vector<std::string> barcodes;
  std::string label;  // internal label code, or empty
};

// balance and cost are copies taken when the event happens, so later changes to the product leave
// them alone.
struct JournalRow {
  std::string request;
  std::int64_t ts, product;
  std::string kind;
  std::int64_t delta, balance;
  std::string reason, doc;
  std::int64_t cost;
};

// One sold line as a later refund needs it: price, discount share and unit cost as they were at
// the sale. refunded counts the units already brought back and stays between 0 and qty.
struct LineState {
  std::int64_t product, qty, price, discount, cost;
  std::int64_t refunded = 0;
};

// Kept for credit sales alone, which are the tickets that refund and repayment draw from.
// open_debt falls with both and does not go below 0. Settled tickets stay in the list, so its size
// is the number of credit sales.
struct CreditTicket {
  std::int64_t id;
  std::vector<LineState> lines;
  std::int64_t open_debt;
};

struct TicketRow {
  std::string request;
  std::int64_t ts;
  std::string detail;
};

struct RepaymentRow {
  std::int64_t ticket, amount, ts;
  std::string request;
};

// amount is the value of the returned units, and reduction the part of it taken off the ticket's
// open debt. restock is 1 when the units went back into stock, otherwise 0.
struct RefundRow {
  std::int64_t ticket, product, qty, amount, reduction, cost, restock;
  std::string reason;
  std::int64_t ts;
  std::string request;
};

struct CashierRow {
  std::string login;
  std::string name;
  std::string label;  // the author label of their tickets
};

// One till session a day, opened before the first sale and closed after the last, but for the
// last day's, which is still open.
struct TillRow {
  std::int64_t id;
  // Points into cashiers_, which must not grow or move once the sessions exist.
  const CashierRow* cashier;
  std::int64_t opened;
  std::int64_t float_amount;
  std::int64_t cash = 0;  // cash taken during the session
  // 0 means the session is still open; write() then adds no till_close row.
  std::int64_t closed = 0;
  std::int64_t counted = 0;
};

struct ExpenseRow {
  std::string request;
  std::int64_t ts;
  std::int64_t amount;
  std::string category;
  std::string note;
};

struct DiscardRow {
  std::int64_t ts;
  std::string author;
  std::int64_t amount;
};

struct ContactRow {
  std::string kind, name, phone;
};

// The order of the names matters: plan_slots uses it to break ties, so within one second a
// creation comes before a label, and a label before a sale.
enum class SlotKind { kCreation, kLabel, kTicket, kMove, kRefund, kRepayment };

struct Slot {
  std::int64_t ts;
  SlotKind kind;
  std::int64_t index;  // product index for creations and labels, ticket lines for tickets
};

// The width is a minimum: padded("BL-", 7, 6) gives BL-000007, while a number with more digits
// than the width is written in full.
std::string padded(const char* prefix, std::int64_t number, int width) {
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%s%0*lld", prefix, width, static_cast<long long>(number));
  return buffer;
}

// The date is the UTC one, in line with the UTC days used by start_of_today.
std::string iso_date(std::int64_t ts) {
  std::time_t t = static_cast<std::time_t>(ts);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char buffer[16];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d", &parts);
  return buffer;
}

// Makes twelve digits, the first fixed, and adds the EAN-13 check digit. Weights alternate 1, 3
// from the left. For 600000000000 the sum is 6 and the check digit 4. When the sum is already a
// multiple of 10, the outer remainder turns 10 into 0, so one digit is still added.
std::string ean13(Rng& rng) {
  std::string digits = "6";
  for (int i = 0; i < 11; ++i) digits += static_cast<char>('0' + rng.between(0, 9));
  int sum = 0;
  for (int i = 0; i < 12; ++i) sum += (digits[static_cast<std::size_t>(i)] - '0') * (i % 2 ? 3 : 1);
  digits += static_cast<char>('0' + (10 - sum % 10) % 10);
  return digits;
}

// For values from 0 up and a positive step. A multiple of the step is unchanged: 1,150 by 25 stays
// 1,150, while 1,130 becomes (1,130 + 24) / 25 = 46 steps, again 1,150.
std::int64_t round_up(std::int64_t value, std::int64_t step) {
  return (value + step - 1) / step * step;
}

// The whole shop held in memory while it is made, then written in one go.
class ShopBuilder {
 public:
  // Day d of the shop starts at start_ + d * kDay. Day 0 is for creating the products, and trading
  // runs from day 1 to day days - 1.
  ShopBuilder(const ShopShape& shape) : shape_(shape), rng_(shape.seed) {
    start_ = shape.end_ts - shape.days * kDay;
  }

  // The order is required. Sales need products, clients and till sessions; the slots need to know
  // which products have labels; the tills can be closed only once the sales have added their cash;
  // discards take their author from the sessions.
  void build() {
    make_cashiers();
    make_contacts();
    make_products();
    make_popularity();
    plan_slots();
    for (const Slot& slot : slots_) run(slot);
    close_tills();
    make_expenses_and_discards();
  }

  void write(db::Connection& conn, ShopSummary& summary);

 private:
  void make_cashiers();
  void make_contacts();
  void close_tills();
  void make_expenses_and_discards();
  void make_products();
  void make_popularity();
  void plan_slots();
  void run(const Slot& slot);
  void creation(Product& p, std::int64_t ts);
  void label(Product& p, std::int64_t ts);
  void ticket(std::int64_t line_count, std::int64_t ts);
  void move(std::int64_t ts);
  bool refund(std::int64_t ts);
  void repayment(std::int64_t ts);

  // Raising a uniform draw to the power 1.5 pushes it towards 0, the best-selling end of
  // popularity_. A draw of 0.25 becomes 0.125, so a quarter of the picks fall on the first eighth
  // of the products. The min keeps the index inside the list should the product round up to its
  // size.
  Product& popular_product() {
    double u = std::pow(rng_.unit(), 1.5);
    auto index = static_cast<std::size_t>(u * static_cast<double>(products_.size()));
    return products_[popularity_[std::min(index, popularity_.size() - 1)]];
  }
  Product& any_product() {
    return products_[static_cast<std::size_t>(rng_.between(0, shape_.products - 1))];
  }

  // A moment within opening hours, on a day from first_day to the last. first_day must not exceed
  // days - 1, or the range would be empty.
  std::int64_t random_time(std::int64_t first_day) {
    return start_ + rng_.between(first_day, shape_.days - 1) * kDay +
           rng_.between(kOpening, kClosing);
  }

  // Call it after changing the product: p.qty is stored as the balance after the event and p.cost
  // as its cost. Because delta is the change just made, a product's deltas add up to its latest
  // balance.
  void journal_row(const Product& p, std::string request, std::int64_t ts, std::string kind,
                   std::int64_t delta, std::string reason, std::string doc) {
    journal_.push_back(JournalRow{std::move(request), ts, p.id, std::move(kind), delta, p.qty,
                                  std::move(reason), std::move(doc), p.cost});
  }

  // Held by reference, so the shape must outlive the builder.
  const ShopShape& shape_;
  Rng rng_;
  std::int64_t start_;
  std::vector<CashierRow> cashiers_;
  std::vector<TillRow> tills_;  // day d (from 1) has the session of index d - 1
  std::vector<ExpenseRow> expenses_;
  std::vector<DiscardRow> discards_;
  std::vector<ContactRow> contacts_;
  std::vector<std::int64_t> clients_;  // contact ids of kind Client
  std::vector<Product> products_;
  std::vector<std::size_t> popularity_;  // product indexes, best sellers first
  std::vector<Slot> slots_;
  std::vector<JournalRow> journal_;
  std::vector<TicketRow> tickets_;
  std::vector<CreditTicket> credit_;
  std::vector<RepaymentRow> repayments_;
  std::vector<RefundRow> refunds_;
  std::int64_t ticket_lines_ = 0;
  // Numbers the delivery notes; it is incremented before use, so the first is BL-000001.
  std::int64_t receipts_ = 0;
};

void ShopBuilder::make_cashiers() {
  static const char* const kNames[] = {"Fatou Diallo",    "Moussa Traoré", "Aminata Sow",
                                       "Ibrahima Ndiaye", "Khady Fall",    "Ousmane Ba"};
  for (int c = 0; c < shape_.cashiers; ++c) {
    // Names repeat after six cashiers, but the login comes from the counter, so the seventh is
    // still distinct as caisse7.
    const std::string name = kNames[c % 6];
    const std::string login = "caisse" + std::to_string(c + 1);
    cashiers_.push_back(CashierRow{login, name, name + " (@" + login + ")"});
  }
  // Without cashiers there are no sessions, and the remainder below would divide by zero. ticket()
  // and the discards check for an empty tills_ and leave the owner as author.
  if (cashiers_.empty()) return;
  for (std::int64_t day = 1; day < shape_.days; ++day) {
    // Cashiers take turns by day: with three of them, day 1 goes to index 1, day 2 to index 2 and
    // day 3 to index 0.
    const CashierRow* who = &cashiers_[static_cast<std::size_t>(day) % cashiers_.size()];
    // The session opens at 07:15, a quarter of an hour before the first possible sale, with a
    // float of 10,000 to 50,000 in steps of 5,000.
    tills_.push_back(
        TillRow{day, who, start_ + day * kDay + kOpening - 900, rng_.between(2, 10) * 5'000});
  }
}

void ShopBuilder::close_tills() {
  // Comparing i + 1 with the size leaves the last session open and also copes with an empty list,
  // where size() - 1 would wrap around.
  for (std::size_t i = 0; i + 1 < tills_.size(); ++i) {
    TillRow& till = tills_[i];
    till.closed = start_ + till.id * kDay + kClosing + 900;
    const std::int64_t expected = till.float_amount + till.cash;
    // Four sessions in five count exactly what is expected, and the others are 500 short. A float
    // of 20,000 with 45,500 taken expects 65,500, so the count is 65,500 or 65,000.
    till.counted = rng_.chance(80) ? expected : std::max<std::int64_t>(0, expected - 500);
  }
}

void ShopBuilder::make_expenses_and_discards() {
  static const char* const kCategories[] = {"Loyer", "Transport", "Fournitures", "Électricité",
                                            "Salaires"};
  // These rows touch neither stock nor debts, so they need no slot. They are made day by day and
  // are not sorted by time within a day.
  for (std::int64_t day = 1; day < shape_.days; ++day) {
    for (int e = 0; e < shape_.expenses_per_day; ++e) {
      const std::int64_t ts = start_ + day * kDay + rng_.between(kOpening, kClosing);
      expenses_.push_back(ExpenseRow{rng_.uuid(), ts, rng_.between(5, 400) * 100,
                                     kCategories[rng_.between(0, 4)], "Dépense du jour"});
    }
    for (int d = 0; d < shape_.discards_per_day; ++d) {
      const std::int64_t ts = start_ + day * kDay + rng_.between(kOpening, kClosing);
      // With no sessions the second test is skipped and no number is drawn. Otherwise the session
      // at index day - 1 exists, because make_cashiers opened one for each of these days.
      const bool by_cashier = !tills_.empty() && rng_.chance(70);
      discards_.push_back(DiscardRow{
          ts, by_cashier ? tills_[static_cast<std::size_t>(day - 1)].cashier->label : kOwnerName,
          rng_.between(2, 80) * 250});
    }
  }
}

void ShopBuilder::make_contacts() {
  std::set<std::string> seen;
  // Counts the contacts accepted, not the attempts: one that repeats an earlier kind, name and
  // phone together is drawn again.
  while (static_cast<int>(contacts_.size()) < shape_.contacts) {
    bool supplier = rng_.chance(25);
    std::string name = supplier && rng_.chance(50)
                           ? rng_.pick(kSuppliers)
                           : rng_.pick(kFirstNames) + " " + rng_.pick(kLastNames);
    char phone[32];
    std::snprintf(phone, sizeof phone, "07 %02d %02d %02d %02d",
                  static_cast<int>(rng_.between(0, 99)), static_cast<int>(rng_.between(0, 99)),
                  static_cast<int>(rng_.between(0, 99)), static_cast<int>(rng_.between(0, 99)));
    std::string kind = supplier ? "Fournisseur" : "Client";
    if (!seen.insert(kind + "|" + name + "|" + phone).second) continue;
    contacts_.push_back(ContactRow{kind, name, phone});
    // The size after the push is the contact's id, counted from 1. Credit sales draw their
    // customer from this list, so they never name a supplier.
    if (!supplier) clients_.push_back(static_cast<std::int64_t>(contacts_.size()));
  }
}

void ShopBuilder::make_products() {
  std::set<std::string> names;
  std::set<std::string> barcodes;
  const auto& cats = categories();
  for (std::int64_t id = 1; id <= shape_.products; ++id) {
    const Category& c =
        cats[static_cast<std::size_t>(rng_.between(0, static_cast<std::int64_t>(cats.size()) - 1))];
    std::string name = rng_.pick(c.nouns) + " " + rng_.pick(kBrands);
    if (rng_.chance(85)) name += " " + rng_.pick(c.sizes);
    // The set keeps names unique. A first clash adds a variant; if that is taken too, the loop
    // adds n°2, then n°3 after it, until the insertion in its condition succeeds.
    if (!names.insert(name).second) {
      name += " " + rng_.pick(kVariants);
      for (int n = 2; !names.insert(name).second; ++n) name += " n°" + std::to_string(n);
    }
    // A few names typed in lower case, as shop owners do.
    if (rng_.chance(4) && name[0] >= 'A' && name[0] <= 'Z')
      name[0] = static_cast<char>(name[0] - 'A' + 'a');

    // The cost is spread evenly on a logarithmic scale, so cheap goods are as common as in a real
    // shop. From 150 to 12,000 the ratio is 80; a draw of 0.5 gives 150 times the square root of
    // 80, or 1,341, where an even spread would give 6,075.
    double span = std::log(static_cast<double>(c.max_cost) / static_cast<double>(c.min_cost));
    auto cost =
        static_cast<std::int64_t>(static_cast<double>(c.min_cost) * std::exp(rng_.unit() * span));
    // Costs are rounded down to a multiple of 5, and 5 is the least. The price adds 12 to 60
    // percent and rounds up to 25: a cost of 1,340 at 130 percent is 1,742, sold at 1,750.
    cost = std::max<std::int64_t>(5, cost / 5 * 5);
    std::int64_t price = round_up(cost * rng_.between(112, 160) / 100, 25);

    // Values inside braces are evaluated from left to right, so the unit, the threshold and the
    // quantity are drawn in that order. One product in twenty starts with no stock.
    Product p{id,
              padded((std::string(c.prefix) + "-").c_str(), id, 5),
              name,
              c.name,
              rng_.pick(c.units),
              cost,
              price,
              rng_.between(0, 4) * 5,
              rng_.chance(5) ? 0 : rng_.between(10, 400),
              1,
              {},
              {}};
    int count = rng_.chance(40) ? 2 : 1;
    // A code already given to this or another product is drawn again, so that no barcode leads to
    // two products.
    while (static_cast<int>(p.barcodes.size()) < count) {
      std::string code = ean13(rng_);
      if (barcodes.insert(code).second) p.barcodes.push_back(code);
    }
    // The label code is built from the product id, so it is unique without a check: product 42
    // gets KUV000042.
    if (rng_.chance(shape_.label_percent)) p.label = padded("KUV", id, 6);
    products_.push_back(std::move(p));
  }
}

// A Fisher-Yates shuffle: each position, from the last down, swaps with one at or before it.
// Without it the products with the lowest ids would be the best sellers.
void ShopBuilder::make_popularity() {
  popularity_.resize(products_.size());
  for (std::size_t i = 0; i < popularity_.size(); ++i) popularity_[i] = i;
  for (std::size_t i = popularity_.size(); i > 1; --i) {
    std::swap(
        popularity_[i - 1],
        popularity_[static_cast<std::size_t>(rng_.between(0, static_cast<std::int64_t>(i) - 1))]);
  }
}

void ShopBuilder::plan_slots() {
  // The weights add up to 100, matching the draw from 0 to 99. A draw of 62 passes 35, leaving 27,
  // then passes 25, leaving 2, which is below 15: three lines. With a smaller sum, high draws
  // would run off the end and give seven.
  static constexpr int kLineWeights[] = {35, 25, 15, 10, 8, 7};  // baskets of 1 to 6 lines
  std::int64_t labels = 0;
  for (std::size_t i = 0; i < products_.size(); ++i) {
    // Creations follow each other every three seconds from day 0's opening. The 28,800th comes
    // three seconds before day 1 opens, so up to that many products all exist before the first
    // sale.
    std::int64_t ts = start_ + kOpening + static_cast<std::int64_t>(i) * 3;
    slots_.push_back(Slot{ts, SlotKind::kCreation, static_cast<std::int64_t>(i)});
    if (!products_[i].label.empty()) {
      // labels counts only the products that have one, so their rows follow each other every two
      // seconds from day 1's opening.
      slots_.push_back(Slot{start_ + kDay + kOpening + labels * 2, SlotKind::kLabel,
                            static_cast<std::int64_t>(i)});
      ++labels;
    }
  }
  std::int64_t lines = 0;
  for (int t = 0; t < shape_.tickets; ++t) {
    int draw = static_cast<int>(rng_.between(0, 99));
    std::int64_t count = 1;
    for (int weight : kLineWeights) {
      if (draw < weight) break;
      draw -= weight;
      ++count;
    }
    lines += count;
    slots_.push_back(Slot{random_time(1), SlotKind::kTicket, count});
  }
  // Moves fill the journal up to the size asked, after one row for each creation, label, planned
  // ticket line and refund. With 100,000 rows asked, 5,000 products, 1,000 labels, 60,000 lines
  // and 500 refunds, 33,500 moves remain.
  std::int64_t moves =
      static_cast<std::int64_t>(shape_.journal) - shape_.products - labels - lines - shape_.refunds;
  if (moves < 0) throw std::runtime_error("Journal too small for the products and tickets asked.");
  for (std::int64_t m = 0; m < moves; ++m)
    slots_.push_back(Slot{random_time(1), SlotKind::kMove, 0});
  // Refunds and repayments come once credit sales have had time to pile up.
  const std::int64_t later = std::min<std::int64_t>(20, shape_.days - 1);
  // The first day is capped at the last one, so a short history still gives random_time a valid
  // range: with 10 days, refunds fall on day 9.
  for (int r = 0; r < shape_.refunds; ++r)
    slots_.push_back(Slot{random_time(later), SlotKind::kRefund, 0});
  for (int r = 0; r < shape_.repayments; ++r) {
    slots_.push_back(Slot{random_time(later), SlotKind::kRepayment, 0});
  }
  // Playing the slots in time order makes each journal balance follow from the one before and
  // gives ticket numbers that rise with time. The stable sort keeps slots of equal time and kind
  // in the order they were planned.
  std::stable_sort(slots_.begin(), slots_.end(), [](const Slot& a, const Slot& b) {
    return a.ts != b.ts ? a.ts < b.ts : a.kind < b.kind;
  });
}

void ShopBuilder::run(const Slot& slot) {
  switch (slot.kind) {
    case SlotKind::kCreation:
      creation(products_[static_cast<std::size_t>(slot.index)], slot.ts);
      break;
    case SlotKind::kLabel:
      label(products_[static_cast<std::size_t>(slot.index)], slot.ts);
      break;
    case SlotKind::kTicket:
      ticket(slot.index, slot.ts);
      break;
    case SlotKind::kMove:
      move(slot.ts);
      break;
    case SlotKind::kRefund:
      // With no credit line left to refund the slot becomes a move, so the journal keeps its size.
      if (!refund(slot.ts)) move(slot.ts);
      break;
    case SlotKind::kRepayment:
      // A repayment that finds no open debt is dropped, so there may be fewer of them than the
      // shape asks for.
      repayment(slot.ts);
      break;
  }
}

// Adds the first journal row of the product, with the whole opening stock as its delta. A product
// that starts empty gets a row with a delta of 0.
void ShopBuilder::creation(Product& p, std::int64_t ts) {
  p.rev = 2;
  journal_row(p, rng_.uuid(), ts, "Création", p.qty, "Stock initial", "");
}

// A label changes the revision but not the stock, hence the delta of 0; the label code goes into
// the doc column.
void ShopBuilder::label(Product& p, std::int64_t ts) {
  p.rev += 1;
  journal_row(p, "label:" + rng_.hex64(), ts, "Code-barres", 0, "Étiquette interne", p.label);
}

void ShopBuilder::ticket(std::int64_t line_count, std::int64_t ts) {
  // The id the ticket will have once written. A basket that stays empty returns without adding a
  // ticket, so its number goes to the next one and the ids have no gaps.
  const std::int64_t number = static_cast<std::int64_t>(tickets_.size()) + 1;
  const std::string label = ticket_label(number);

  // Pointers into products_ are valid here because nothing is added to it once the slots are being
  // played.
  std::vector<Product*> chosen;
  std::vector<std::int64_t> quantities;
  for (std::int64_t l = 0; l < line_count; ++l) {
    Product* p = nullptr;
    // Ten tries among the popular products, then ten among all of them. A product out of stock or
    // already in the basket is refused, so each product has at most one line on a ticket.
    for (int attempt = 0; attempt < 20 && p == nullptr; ++attempt) {
      Product& candidate = attempt < 10 ? popular_product() : any_product();
      if (candidate.qty > 0 &&
          std::find(chosen.begin(), chosen.end(), &candidate) == chosen.end()) {
        p = &candidate;
      }
    }
    if (p == nullptr) continue;  // a shop this size never runs that dry; a shorter basket will do
    int draw = static_cast<int>(rng_.between(0, 99));
    // Seventy percent of the lines sell one unit, 20 percent two, 7 percent three and the rest
    // four to six. The min below then caps this at the stock on hand, so a sale cannot take it
    // under 0.
    std::int64_t qty = draw < 70 ? 1 : draw < 90 ? 2 : draw < 97 ? 3 : rng_.between(4, 6);
    chosen.push_back(p);
    quantities.push_back(std::min(qty, p->qty));
  }
  if (chosen.empty()) return;

  std::int64_t subtotal = 0;
  for (std::size_t i = 0; i < chosen.size(); ++i) subtotal += quantities[i] * chosen[i]->price;
  // From a subtotal of 2,000, about one ticket in twelve gets 2 to 10 percent off, rounded down to
  // 25. For 3,450 at 7 percent, 241 becomes 225.
  std::int64_t discount = 0;
  if (subtotal >= 2'000 && rng_.chance(8))
    discount = subtotal * rng_.between(2, 10) / 100 / 25 * 25;
  const std::int64_t total = subtotal - discount;

  json lines = json::array();
  std::vector<LineState> states;
  // The discount is shared by cutting a running total, so that rounding loses nothing. With 100
  // off three lines of 1,000, the cuts are 33, 66 and 100 and the shares 33, 33 and 34. Rounding
  // each line alone would give 99.
  std::int64_t cumulated = 0, previous_cut = 0;
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    const Product& p = *chosen[i];
    cumulated += quantities[i] * p.price;
    std::int64_t cut = discount * cumulated / subtotal;
    std::int64_t share = cut - previous_cut;
    previous_cut = cut;
    lines.push_back(json{{"id", p.id},
                         {"sku", p.sku},
                         {"name", p.name},
                         {"unit", p.unit},
                         {"qty", quantities[i]},
                         {"price", p.price},
                         {"cost", p.cost},
                         {"discount", share}});
    states.push_back(LineState{p.id, quantities[i], p.price, share, p.cost});
  }

  const std::string request = rng_.uuid();
  json detail = {{"request", request},   {"lines", lines},       {"discount", discount},
                 {"subtotal", subtotal}, {"author", kOwnerName}, {"total", total}};
  // Of 100 tickets, about 60 are paid in cash, 18 by mobile money, 10 by both and 12 on credit.
  int method = static_cast<int>(rng_.between(0, 99));
  std::int64_t cash = total;
  if (method < 60) {
    detail["method"] = "Espèces";
    // Some customers hand over round money: 3,450 becomes 4,000, which leaves 550 of change. The
    // others pay the exact total.
    if (rng_.chance(60))
      cash = round_up(total, total < 2'000 ? 500 : total < 20'000 ? 1'000 : 5'000);
  } else if (method < 88) {
    const bool mixed = method >= 78;
    char reference[40];
    std::snprintf(reference, sizeof reference, "%s%08lld.%04llX", mixed ? "MX" : "MM",
                  static_cast<long long>(number),
                  static_cast<unsigned long long>(rng_.next() & 0xffff));
    detail["method"] = mixed ? "Mixte" : "Mobile Money";
    detail["reference"] = reference;
    // A split payment needs at least 1 on each side, so a total below 2 is recorded as mobile
    // money instead.
    if (mixed && total >= 2) {
      std::int64_t mobile = rng_.between(1, total - 1);
      detail["mobile"] = mobile;
      cash = total - mobile;
    } else if (mixed) {
      detail["method"] = "Mobile Money";
    }
  } else {
    std::int64_t customer = rng_.pick(clients_);
    // The deposit is nothing, or a multiple of 100 below the total, so a credit ticket always
    // starts with a debt of at least 1. For 3,450, a draw of 1,278 means 1,200 paid and 2,250
    // owed.
    cash = rng_.chance(40) ? 0 : rng_.between(0, total - 1) / 100 * 100;
    detail["method"] = "Crédit";
    detail["customer"] = customer;
    detail["customerName"] = contacts_[static_cast<std::size_t>(customer - 1)].name;
    detail["dueDate"] = iso_date(ts + rng_.between(7, 45) * kDay);
    detail["debt"] = total - cash;
    // The ticket keeps its own copy of the line states, which later refunds update; the JSON
    // detail is left as it was at the sale.
    credit_.push_back(CreditTicket{number, states, total - cash});
  }
  detail["cash"] = cash;
  // A credit or split payment has cash below the total, and the max turns that into no change.
  detail["change"] = std::max<std::int64_t>(0, cash - total);
  const std::int64_t day = (ts - start_) / kDay;
  // The size test also covers a shop without cashiers. About half of the tickets go to the day's
  // cashier and carry the session id as shift, on which the report joins tickets to till_open; the
  // rest stay with the owner and have no shift.
  if (day >= 1 && static_cast<std::size_t>(day) <= tills_.size() && rng_.chance(50)) {
    TillRow& till = tills_[static_cast<std::size_t>(day - 1)];
    detail["author"] = till.cashier->label;
    detail["shift"] = till.id;
    till.cash += std::min(cash, total);
  }
  // The detail is turned into text last, since the author and the shift may have changed just
  // above.
  tickets_.push_back(TicketRow{request, ts, detail.dump()});

  // Stock leaves only now, after the lines were recorded. The request joins the ticket and product
  // ids, which is unique because a product appears once per basket. Its pos: prefix is what the
  // report's journal query uses to leave out sales it already reads from tickets.
  for (std::size_t i = 0; i < chosen.size(); ++i) {
    Product& p = *chosen[i];
    p.qty -= quantities[i];
    p.rev += 1;
    journal_row(p, "pos:" + std::to_string(number) + ":" + std::to_string(p.id), ts, "Vente",
                -quantities[i], "Caisse · " + label, label);
  }
  ticket_lines_ += static_cast<std::int64_t>(chosen.size());
}

void ShopBuilder::move(std::int64_t ts) {
  Product& p = rng_.chance(50) ? popular_product() : any_product();
  const std::int64_t old_qty = p.qty;
  int draw = static_cast<int>(rng_.between(0, 99));
  std::string kind, reason, doc;
  // An out movement needs stock. When there is none, a draw below 25 falls through to the stock
  // count, as it is also below 40.
  if (draw < 25 && p.qty > 0) {
    kind = kOutKinds[rng_.between(0, 3)];
    p.qty -= rng_.between(1, std::min<std::int64_t>(5, p.qty));
    reason = kind == "Retour fournisseur" ? rng_.pick(kSuppliers) : rng_.pick(kOutReasons);
  } else if (draw < 40) {
    kind = "Inventaire";
    // The count is kept from going under 0, so the change may be smaller than the draw: 1 unit
    // with a draw of -3 ends at 0, a delta of -1. This is why the delta is worked out from old_qty
    // at the end.
    p.qty = std::max<std::int64_t>(0, p.qty + rng_.between(-3, 3));
    reason = "Inventaire mensuel";
  } else if (draw < 65) {
    kind = "Entrée";
    p.qty += rng_.between(1, 50);
    reason = rng_.pick(kInReasons);
  } else {
    kind = "Réception";
    p.qty += rng_.between(12, 120);
    reason = rng_.pick(kSuppliers);
    doc = padded("BL-", ++receipts_, 6);
    // A delivery may shift the unit cost by -5 to +6 percent, while the price stays. It happens
    // before journal_row, so this row and later sales carry the new cost, and earlier rows keep
    // theirs.
    if (rng_.chance(30)) p.cost = std::max<std::int64_t>(5, p.cost * rng_.between(95, 106) / 100);
  }
  p.rev += 1;
  journal_row(p, rng_.uuid(), ts, kind, p.qty - old_qty, reason, doc);
}

// Draws a credit ticket and one of its lines, up to 30 times, until a line still has units to
// return. A false result means that nothing was changed, so the caller can use the slot for a
// move.
bool ShopBuilder::refund(std::int64_t ts) {
  for (int attempt = 0; attempt < 30 && !credit_.empty(); ++attempt) {
    CreditTicket& t = credit_[static_cast<std::size_t>(
        rng_.between(0, static_cast<std::int64_t>(credit_.size()) - 1))];
    LineState& line = t.lines[static_cast<std::size_t>(
        rng_.between(0, static_cast<std::int64_t>(t.lines.size()) - 1))];
    const std::int64_t left = line.qty - line.refunded;
    if (left <= 0) continue;
    const std::int64_t m = rng_.between(1, left);
    const std::int64_t r = line.refunded;
    // The discount on the returned units is the difference between two running cuts, so partial
    // refunds add up exactly. For 3 units at 1,000 with 100 off, returning one gives 967 and the
    // other two 1,933: together 2,900, the price paid.
    const std::int64_t amount =
        m * line.price + r * line.discount / line.qty - (r + m) * line.discount / line.qty;
    // The refund lowers the debt first, and by no more than is still owed: with 500 open, a refund
    // of 967 has a reduction of 500.
    const std::int64_t reduction = std::min(t.open_debt, amount);
    const bool restock = rng_.chance(70);
    line.refunded += m;
    t.open_debt -= reduction;

    Product& p = products_[static_cast<std::size_t>(line.product - 1)];
    // Units that are not put back leave the stock and the revision alone; their journal row is
    // still added, with a delta of 0.
    if (restock) {
      p.qty += m;
      p.rev += 1;
    }
    const std::string request = rng_.uuid();
    const std::string reason = rng_.pick(kRefundReasons);
    refunds_.push_back(RefundRow{t.id, p.id, m, amount, reduction, line.cost, restock ? 1 : 0,
                                 reason, ts, request});
    // The refund's journal row carries the cost recorded on the ticket line, not today's.
    journal_row(p, "refund:" + request, ts, "Retour sur ticket", restock ? m : 0, reason,
                ticket_label(t.id));
    journal_.back().cost = line.cost;
    return true;
  }
  return false;
}

void ShopBuilder::repayment(std::int64_t ts) {
  for (int attempt = 0; attempt < 30 && !credit_.empty(); ++attempt) {
    CreditTicket& t = credit_[static_cast<std::size_t>(
        rng_.between(0, static_cast<std::int64_t>(credit_.size()) - 1))];
    if (t.open_debt <= 0) continue;
    // About a third of the repayments settle the debt. The others are rounded down to 100 but are
    // at least 1: with 2,250 owed, a draw of 1,380 pays 1,300 and a draw of 60 pays 1.
    std::int64_t amount = rng_.chance(35)
                              ? t.open_debt
                              : std::max<std::int64_t>(1, rng_.between(1, t.open_debt) / 100 * 100);
    t.open_debt -= amount;
    repayments_.push_back(RepaymentRow{t.id, amount, ts, rng_.uuid()});
    return;
  }
}

// Inserts rows before those that refer to them: products before their codes and journal, tickets
// before repayments and refunds, cashiers before sessions. It needs build() to have run, and adds
// to the counts in summary, so that must start at zero.
void ShopBuilder::write(db::Connection& conn, ShopSummary& summary) {
  db::Transaction tx(conn);
  for (const Product& p : products_) {
    conn.execute(
        "INSERT INTO products(id,sku,name,category,unit,cost,price,threshold,qty,reserved,archived,"
        "rev) VALUES(?,?,?,?,?,?,?,?,?,0,0,?)",
        p.id, p.sku, p.name, p.category, p.unit, p.cost, p.price, p.threshold, p.qty, p.rev);
    // The SKU, the barcodes and the label all go into codes, so any of them leads to the product.
    // Two barcodes and a label make four rows.
    conn.execute("INSERT INTO codes(code,product) VALUES(?,?)", p.sku, p.id);
    for (const std::string& code : p.barcodes) {
      conn.execute("INSERT INTO codes(code,product) VALUES(?,?)", code, p.id);
    }
    summary.codes += 1 + static_cast<std::int64_t>(p.barcodes.size());
    if (!p.label.empty()) {
      conn.execute("INSERT INTO label_codes(product,code) VALUES(?,?)", p.id, p.label);
      conn.execute("INSERT INTO codes(code,product) VALUES(?,?)", p.label, p.id);
      ++summary.codes;
      ++summary.label_codes;
    }
  }
  // No id is given: a credit ticket's customer is a position in this list, so the table has to
  // number its rows from 1 in this order. The tickets below depend on the same thing.
  for (const ContactRow& c : contacts_) {
    conn.execute("INSERT INTO contacts(kind,name,phone) VALUES(?,?,?)", c.kind, c.name, c.phone);
  }
  for (const JournalRow& j : journal_) {
    // The SKU, name and unit can be read from the product's final state because playing the slots
    // never changes them.
    const Product& p = products_[static_cast<std::size_t>(j.product - 1)];
    conn.execute(
        "INSERT INTO journal(request,ts,product,sku,name,unit,kind,delta,balance,held,reason,doc,"
        "author,cost) VALUES(?,?,?,?,?,?,?,?,?,0,?,?,?,?)",
        j.request, j.ts, j.product, p.sku, p.name, p.unit, j.kind, j.delta, j.balance, j.reason,
        j.doc, kOwnerName, j.cost);
  }
  for (const TicketRow& t : tickets_) {
    conn.execute("INSERT INTO tickets(request,ts,detail) VALUES(?,?,?)", t.request, t.ts, t.detail);
  }
  for (const RepaymentRow& r : repayments_) {
    conn.execute("INSERT INTO repayments(ticket,amount,ts,author,request) VALUES(?,?,?,?,?)",
                 r.ticket, r.amount, r.ts, kOwnerName, r.request);
  }
  for (const RefundRow& r : refunds_) {
    conn.execute(
        "INSERT INTO refunds(ticket,product,qty,amount,reduction,cost,restock,reason,seller,author,"
        "ts,request) VALUES(?,?,?,?,?,?,?,?,?,?,?,?)",
        r.ticket, r.product, r.qty, r.amount, r.reduction, r.cost, r.restock, r.reason, kOwnerName,
        kOwnerName, r.ts, r.request);
  }
  // Hashed once and stored for all of the cashiers, who therefore share one password.
  const std::string cashier_hash = hash_password("caisse-banc-essai");
  for (const CashierRow& c : cashiers_) {
    conn.execute("INSERT INTO cashiers(login,name,hash,enabled,revision) VALUES(?,?,?,1,1)",
                 c.login, c.name, cashier_hash);
  }
  for (const TillRow& t : tills_) {
    // The request ids of the sessions are drawn here, from the same generator that build() used.
    conn.execute("INSERT INTO till_open(id,login,author,ts,float,request) VALUES(?,?,?,?,?,?)",
                 t.id, t.cashier->login, t.cashier->label, t.opened, t.float_amount, rng_.uuid());
    // The session left open has no closing row. For the others, the expected amount is the sum
    // close_tills used, and a note is added only when the count differs.
    if (t.closed != 0) {
      conn.execute("INSERT INTO till_close(id,ts,counted,expected,note) VALUES(?,?,?,?,?)", t.id,
                   t.closed, t.counted, t.float_amount + t.cash,
                   t.counted == t.float_amount + t.cash ? "" : "Écart constaté");
    }
  }
  for (const ExpenseRow& e : expenses_) {
    conn.execute("INSERT INTO expenses(request,ts,amount,category,note,author) VALUES(?,?,?,?,?,?)",
                 e.request, e.ts, e.amount, e.category, e.note, kOwnerName);
  }
  for (const DiscardRow& d : discards_) {
    conn.execute("INSERT INTO discarded(ts,author,amount) VALUES(?,?,?)", d.ts, d.author, d.amount);
  }
  tx.commit();

  // These counts come from the lists in memory, each element of which was inserted as one row
  // above. They can be below the shape's figures when a ticket or a repayment was dropped.
  summary.cashiers = static_cast<std::int64_t>(cashiers_.size());
  summary.till_sessions = static_cast<std::int64_t>(tills_.size());
  summary.expenses = static_cast<std::int64_t>(expenses_.size());
  summary.discarded = static_cast<std::int64_t>(discards_.size());
  summary.products = static_cast<std::int64_t>(products_.size());
  summary.journal = static_cast<std::int64_t>(journal_.size());
  summary.tickets = static_cast<std::int64_t>(tickets_.size());
  summary.ticket_lines = ticket_lines_;
  summary.credit_tickets = static_cast<std::int64_t>(credit_.size());
  summary.contacts = static_cast<std::int64_t>(contacts_.size());
  summary.repayments = static_cast<std::int64_t>(repayments_.size());
  summary.refunds = static_cast<std::int64_t>(refunds_.size());
}

}  // namespace

std::int64_t start_of_today() {
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  // The remainder drops the time of day, giving the last UTC midnight.
  return now - now % kDay;
}

bool shop_exists(const fs::path& folder) {
  // Only the database file counts, so a folder that exists but lacks it is free to be filled.
  return fs::exists(folder / "stock.sqlite3");
}

ShopSummary generate_shop(const fs::path& folder, const ShopShape& shape) {
  if (shop_exists(folder)) {
    throw std::runtime_error("A shop already exists in " + folder.string() + ".");
  }
  ShopBuilder builder(shape);
  // The shop is made before the store is opened, so a shape that plan_slots rejects throws before
  // anything is put into the folder.
  builder.build();

  Local local;
  local.store = open_shop_store(folder);
  local.session = new_session();
  // The owner account is created by the setup op rather than by an INSERT here. An answer without
  // a key means that it failed, and the exception carries the whole answer.
  json answer = run_stock_op(
      local, json{{"op", "setup"}, {"name", kOwnerName}, {"password", kOwnerPassword}});
  if (!answer.contains("key")) throw std::runtime_error("Owner setup answered " + answer.dump());

  ShopSummary summary;
  builder.write(local.store->db, summary);
  return summary;
}

std::string describe(const ShopSummary& s) {
  std::string out;
  // Each line has the name on the left and the number aligned on the right, so the figures form a
  // column.
  auto line = [&out](const char* name, std::int64_t n) {
    char buffer[96];
    std::snprintf(buffer, sizeof buffer, "  %-16s %9lld\n", name, static_cast<long long>(n));
    out += buffer;
  };
  line("products", s.products);
  line("codes", s.codes);
  line("label codes", s.label_codes);
  line("journal", s.journal);
  line("tickets", s.tickets);
  line("ticket lines", s.ticket_lines);
  line("credit tickets", s.credit_tickets);
  line("contacts", s.contacts);
  line("repayments", s.repayments);
  line("refunds", s.refunds);
  line("cashiers", s.cashiers);
  line("till sessions", s.till_sessions);
  line("expenses", s.expenses);
  line("discarded", s.discarded);
  return out;
}

}  // namespace kuv::bench
