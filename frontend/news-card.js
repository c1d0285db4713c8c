// The renderer of one news card; written with the news panel.
