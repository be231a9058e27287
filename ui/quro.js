// Assistant panel of the dashboard.
