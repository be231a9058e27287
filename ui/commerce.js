// Credit, contacts and returns of the till tab.
