(function () {
  var body = document.body;
  var colours = ['#1f77b4', '#d62728', '#2ca02c', '#ff7f0e', '#9467bd', '#8c564b',
                 '#e377c2', '#7f7f7f', '#bcbd22', '#17becf'];
  var marks = {
    id: 'marks',
    afterDatasetsDraw: function (chart, args, options) {
      if (!options || !options.lines) return;
      var x = chart.scales.x, area = chart.chartArea, ctx = chart.ctx;
      var step = x.getPixelForValue(1) - x.getPixelForValue(0);
      options.lines.forEach(function (mark, i) {
        var px = x.getPixelForValue(0) + (mark.value / options.bin - 0.5) * step;
        var colour = i === 0 ? '#2060c0' : '#c02020';
        ctx.save();
        ctx.strokeStyle = colour;
        ctx.fillStyle = colour;
        ctx.lineWidth = 2;
        ctx.setLineDash([6, 4]);
        ctx.beginPath();
        ctx.moveTo(px, area.top);
        ctx.lineTo(px, area.bottom);
        ctx.stroke();
        ctx.font = '12px sans-serif';
        ctx.fillText(mark.label, px + 4, area.top + 14 + 16 * i);
        ctx.restore();
      });
    }
  };
  var drawn = 0;
  try {
    var charts = JSON.parse(document.getElementById('report-charts').textContent);
    charts.forEach(function (c) {
      var canvas = document.getElementById(c.id);
      // 'speeds': a histogram; 'stacked': volumes per interval, each
      // dataset one part of a bar.
      var speeds = c.kind === 'speeds', stacked = c.kind === 'stacked';
      var datasets = c.datasets.map(function (d, i) {
        var colour = d.colour || colours[i % colours.length];
        return { label: d.label, data: d.data, borderColor: colour,
                 backgroundColor: speeds ? colour + '99' : colour,
                 barPercentage: speeds ? 1.0 : 0.8, categoryPercentage: speeds ? 1.0 : 0.9 };
      });
      new Chart(canvas, {
        type: 'bar',
        data: { labels: c.labels, datasets: datasets },
        options: {
          animation: false, responsive: false, events: [],
          scales: {
            x: { stacked: stacked, title: { display: true, text: c.xTitle } },
            y: { stacked: stacked, beginAtZero: true, title: { display: true, text: c.yTitle } }
          },
          plugins: { legend: { display: !speeds },
                     marks: speeds ? { lines: c.marks, bin: c.bin } : false }
        },
        plugins: speeds ? [marks] : []
      });
      canvas.setAttribute('data-drawn', 'yes');
      drawn += 1;
    });
  } catch (e) {
    body.setAttribute('data-chart-error', String(e));
  }
  body.setAttribute('data-charts-drawn', String(drawn));
})();
