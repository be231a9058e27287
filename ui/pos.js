// Till screen and baskets. The page starts once every feature script is loaded, so start() stays
// the last line of this file.
start();
