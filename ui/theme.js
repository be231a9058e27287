// Appearance: the stored light, dark or system choice, applied before the page is drawn.
