// Cashier accounts of the vault, the gate's role switch and the receipt printer.
