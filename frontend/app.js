// The page's logic layer.
export {};
