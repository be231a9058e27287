// Dashboard: the period report of the board tab.
