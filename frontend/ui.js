// The page's wiring of every control; written with the page's screens.
